/*
 * Closes, writes and opens files through Win32 handles, leaving the cause of a failure in the
 * thread's last error, which callers such as the retry loop read to decide what to do next.
 */
#include "file_io_win32.h"

bool close_keeping_first_error(file_guard& file, bool ok)
{
    const DWORD cause = GetLastError();
    const bool closed = CloseHandle(file.release()) != 0;
    if (!ok)
        SetLastError(cause);
    return ok && closed;
}

bool held_by_another_program(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
        || error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE;
}

bool write_content(HANDLE file, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // WriteFile counts in 32 bits, so a larger content goes out in pieces of at most 1 GiB:
        // 2.5 GiB takes three calls.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr))
            return false;
        // Without this, a call that succeeds but writes nothing would loop forever.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

HANDLE open_shared(const wchar_t* path, DWORD access)
{
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
