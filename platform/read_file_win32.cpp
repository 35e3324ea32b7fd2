/*
 * Reads the start of a file through a single handle, from which the file's identity is also taken
 * when the caller asks for it, until the buffer is full or the file ends.
 */
#include "read_file.h"
#include "file_io_win32.h"

#include <windows.h>

// A directory holds no FIFOs on Windows: `fifos` has nothing to refuse.
read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo, file_identity* read_from)
{
    count = 0;
    // One static buffer serves every call, so two threads must not be in here at once.
    static wchar_t wide[path_capacity];
    if (!widen(path, wide))
        return read_status::cannot_open;
    const HANDLE file =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return read_status::cannot_open;
    BY_HANDLE_FILE_INFORMATION information{};
    // Asking the open handle, not the path, ties the identity to the very file read, even if the
    // name changes meanwhile.
    if (read_from && !GetFileInformationByHandle(file, &information)) {
        const DWORD cause = GetLastError();
        CloseHandle(file);
        SetLastError(cause);
        return read_status::cannot_read;
    }
    if (read_from)
        *read_from = identity_of(information);
    read_status status = read_status::done;
    while (count < capacity) {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(capacity - count);
        if (!ReadFile(file, buffer + count, wanted, &got, nullptr)) {
            status = read_status::cannot_read;
            break;
        }
        // A successful read of zero bytes means end of file, so `count` stays below `capacity`.
        if (got == 0)
            break;
        count += got;
    }
    // CloseHandle may overwrite the last error, so a failed read's cause is held across it.
    const DWORD cause = GetLastError();
    CloseHandle(file);
    SetLastError(cause);
    return status;
}
