#include "read_file.h"

#include <windows.h>

// A folder holds no FIFOs on Windows: `fifos` has nothing to refuse.
read_status read_file_start(const char* path, unsigned char* buffer, std::size_t capacity,
                            std::size_t& count, fifo)
{
    count = 0;
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH) <= 0)
        return read_status::cannot_open;
    const HANDLE file = CreateFileW(wide, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return read_status::cannot_open;
    read_status status = read_status::read;
    while (count < capacity) {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(capacity - count);
        if (!ReadFile(file, buffer + count, wanted, &got, nullptr)) {
            status = read_status::cannot_read;
            break;
        }
        if (got == 0)
            break;
        count += got;
    }
    const DWORD cause = GetLastError();
    CloseHandle(file);
    SetLastError(cause);
    return status;
}
