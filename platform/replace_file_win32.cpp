#include "replace_file.h"

#include <windows.h>

namespace {

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr int path_capacity = MAX_PATH;

// What a rewrite carries over from the old file, besides its content and
// creation time. Read-only files are refused before this matters.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool widen(const char* path, wchar_t (&wide)[path_capacity])
{
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// Where the name in `path` starts, after its folder.
int name_start(const wchar_t* path)
{
    int start = 0;
    for (int i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/')
            start = i + 1;
    return start;
}

// A scanner, an indexer or a backup tool holding a fresh file for a moment.
bool may_pass(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
        || error == ERROR_LOCK_VIOLATION;
}

// Calls `attempt` until it succeeds, for as long as it fails with an error
// that may pass: up to seven more times, after pauses that double from 8 ms
// (about a second in all). The last error stays that of the last attempt.
template <typename Attempt> bool with_retries(Attempt attempt)
{
    DWORD pause = 8;
    for (int retries = 7;; --retries) {
        if (attempt())
            return true;
        const DWORD cause = GetLastError();
        if (retries == 0 || !may_pass(cause))
            return false;
        Sleep(pause);
        pause *= 2;
        SetLastError(cause);
    }
}

// Removes a temporary file after a failure, keeping the failure's error.
void remove_temporary(const wchar_t* temporary)
{
    const DWORD cause = GetLastError();
    with_retries([&] { return DeleteFileW(temporary) != 0; });
    SetLastError(cause);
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

// Closes `file` and reports whether both `ok` and the close succeeded,
// keeping the error of the first failure.
bool close_after(HANDLE file, bool ok)
{
    const DWORD cause = GetLastError();
    const bool closed = CloseHandle(file) != 0;
    if (!ok)
        SetLastError(cause);
    return ok && closed;
}

// The folder or the medium allows no new file.
bool no_new_file_allowed(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
        || error == ERROR_SHARING_VIOLATION;
}

// Sets `temporary` to the name `target` would have as a hidden temporary
// file in its folder: ".NAME." and eight hex digits of `tag`. Returns false
// when it would not fit.
bool temporary_name(const wchar_t* target, DWORD tag, wchar_t (&temporary)[path_capacity])
{
    const int folder_length = name_start(target);
    int n = 0;
    auto put = [&](wchar_t c) {
        if (n < path_capacity - 1)
            temporary[n] = c;
        ++n;
    };
    for (int i = 0; i < folder_length; ++i)
        put(target[i]);
    put(L'.');
    for (const wchar_t* c = target + folder_length; *c != L'\0'; ++c)
        put(*c);
    put(L'.');
    for (int shift = 28; shift >= 0; shift -= 4)
        put(L"0123456789abcdef"[(tag >> shift) & 0xF]);
    temporary[n < path_capacity ? n : path_capacity - 1] = L'\0';
    return n < path_capacity;
}

// Creates a temporary file beside `target`, exclusively under a fresh name
// that is left in `temporary`, with `attributes`. Returns its handle, open
// for writing and shared with no one, or INVALID_HANDLE_VALUE.
HANDLE create_temporary(const wchar_t* target, DWORD attributes,
                        wchar_t (&temporary)[path_capacity])
{
    const DWORD seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(target, seed + attempt * 7919u, temporary)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        attributes, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

// Writes the content through the fresh temporary file's own handle, gives
// it the old file's creation time (when there is an old file) and flushes
// it to disk; the handle is closed either way.
bool fill_temporary(HANDLE file, const FILETIME* created, const void* data, std::size_t size)
{
    const bool ok = write_all(file, static_cast<const unsigned char*>(data), size)
        && (!created || SetFileTime(file, created, nullptr, nullptr))
        && FlushFileBuffers(file);
    return close_after(file, ok);
}

replace_status rewrite_in_place(const wchar_t* target, const void* data, std::size_t size)
{
    const HANDLE file = CreateFileW(target, GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return replace_status::cannot_write;
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const bool ok = write_all(file, static_cast<const unsigned char*>(data), size)
        && SetEndOfFile(file) && FlushFileBuffers(file);
    return close_after(file, ok) ? replace_status::replaced : replace_status::cannot_write;
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    wchar_t target[path_capacity];
    wchar_t temporary[path_capacity];
    if (!widen(path, target))
        return replace_status::cannot_open;

    // Opening without truncating proves the file writable without touching
    // it. A program that holds the file open without sharing writes, and a
    // read-only file, fail here.
    const HANDLE probe = CreateFileW(target, GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool exists = probe != INVALID_HANDLE_VALUE;
    if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND)
        return replace_status::cannot_open;
    BY_HANDLE_FILE_INFORMATION old{};
    if (exists && !close_after(probe, GetFileInformationByHandle(probe, &old) != 0))
        return replace_status::cannot_open;
    // A privileged user may open a read-only file for writing, but the
    // attribute still says to leave it alone, and a rename would drop it.
    if (exists && (old.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return replace_status::cannot_open;
    }

    const DWORD attributes =
        exists && (old.dwFileAttributes & kept_attributes) != 0
        ? old.dwFileAttributes & kept_attributes
        : FILE_ATTRIBUTE_NORMAL;
    const HANDLE file = create_temporary(target, attributes, temporary);
    if (file == INVALID_HANDLE_VALUE) {
        if (!no_new_file_allowed(GetLastError()))
            return replace_status::cannot_write;
        return exists ? rewrite_in_place(target, data, size) : replace_status::cannot_open;
    }
    if (!fill_temporary(file, exists ? &old.ftCreationTime : nullptr, data, size)) {
        remove_temporary(temporary);
        return replace_status::cannot_write;
    }
    if (!with_retries([&] {
            return MoveFileExW(temporary, target,
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                != 0;
        })) {
        // Held open by a program that does not share deletion (msvcrt's
        // fopen, a game reading its level), or in a folder whose rights
        // allow writing the file but not replacing it: the file itself can
        // still be rewritten.
        const bool held = may_pass(GetLastError());
        remove_temporary(temporary);
        return exists && held ? rewrite_in_place(target, data, size)
                              : replace_status::cannot_write;
    }
    return replace_status::replaced;
}
