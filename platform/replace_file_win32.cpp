#include "replace_file.h"

#include <windows.h>

namespace {

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr int path_capacity = MAX_PATH;

bool widen(const char* path, wchar_t (&wide)[path_capacity])
{
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// The folder that holds `path`, "." when it names none.
void folder_of(const wchar_t* path, wchar_t (&folder)[path_capacity])
{
    int end = -1;
    for (int i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/')
            end = i;
    if (end < 0) {
        lstrcpyW(folder, L".");
        return;
    }
    for (int i = 0; i <= end; ++i)
        folder[i] = path[i];
    folder[end + 1] = L'\0';
}

bool write_all(HANDLE file, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr))
            return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Writes the content into the (already created, empty) temporary file and
// flushes it to disk.
bool fill_temporary(const wchar_t* temporary, const void* data, std::size_t size)
{
    const HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = write_all(file, static_cast<const unsigned char*>(data), size)
        && FlushFileBuffers(file);
    const DWORD cause = GetLastError();
    const bool closed = CloseHandle(file) != 0;
    if (!ok)
        SetLastError(cause);
    return ok && closed;
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    wchar_t target[path_capacity];
    wchar_t folder[path_capacity];
    wchar_t temporary[path_capacity];
    if (!widen(path, target))
        return replace_status::cannot_open;
    folder_of(target, folder);

    // Opening without truncating proves the file writable without touching
    // it; a read-only file fails here.
    const HANDLE probe = CreateFileW(target, GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool exists = probe != INVALID_HANDLE_VALUE;
    if (exists)
        CloseHandle(probe);
    else if (GetLastError() != ERROR_FILE_NOT_FOUND)
        return replace_status::cannot_open;
    // A privileged user may open a read-only file for writing, but the
    // attribute still says to leave it alone, and a rename would drop it.
    if (exists && (GetFileAttributesW(target) & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return replace_status::cannot_open;
    }

    // GetTempFileNameW creates the file exclusively under a fresh name.
    if (GetTempFileNameW(folder, L"til", 0, temporary) == 0)
        return exists ? replace_status::cannot_write : replace_status::cannot_open;
    if (!fill_temporary(temporary, data, size)
        || !MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD cause = GetLastError();
        DeleteFileW(temporary);
        SetLastError(cause);
        return replace_status::cannot_write;
    }
    return replace_status::replaced;
}
