#include "replace_file.h"
#include "file_security.h"
#include "named_streams.h"
#include "wide_path_win32.h"

#include <windows.h>
#include <winioctl.h>

// How the replace works on Windows.
//
// The temporary file (".NAME." and eight hex digits) is created
// exclusively, with the old file's DACL (and its protection from
// inheritance), and written through the handle that created it, with the
// old file's hidden, system, archive, not-content-indexed, pinned and
// unpinned attributes, its compression and its creation time; it is given
// the old owner and group where they differ, and the old file's named
// streams, then moved over the file with MoveFileExW (a missing file: a
// move that replaces nothing). A symbolic link stays a link: the file that
// GetFinalPathNameByHandleW names is replaced, in its own folder. A move, or
// the removal of a temporary file after a failure, that fails with a
// sharing, access or lock violation (a scanner or an indexer holding the new
// file) is retried for about a second. The file is rewritten in place (new
// bytes, then SetEndOfFile, then FlushFileBuffers) when the move still fails
// with such an error (another program holds the file open without sharing
// its deletion; the folder's rights allow writing the file but not
// replacing it), when no temporary file can be created in the folder, and
// when the file has other hard links, is encrypted, has a security
// descriptor that cannot be read or an owner that cannot be given, has a
// stream that cannot be copied, or is a link whose final file cannot be
// named. A link to nowhere cannot be opened.

namespace {

// A cloud file's "always keep here" and "free up space" marks, newer than
// the headers' names for them.
constexpr DWORD attribute_pinned = 0x00080000;
constexpr DWORD attribute_unpinned = 0x00100000;

// What a rewrite carries over from the old file, besides its content, its
// creation time, its security and its streams. Read-only files are refused
// before this matters. Never OFFLINE or the recall attributes: the new file
// is here, whole.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | attribute_pinned
    | attribute_unpinned;

// Newer than the executables' oldest Windows: looked up at run time.
using final_path_by_handle = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

// Where the name in `path` starts, after its folder.
int name_start(const wchar_t* path)
{
    int start = 0;
    for (int i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/')
            start = i + 1;
    return start;
}

// Another program holds the file: a scanner, an indexer or a backup tool
// for a moment, or a program that keeps it open without sharing its
// deletion for good. Retried first; a hold that lasts is worked around.
bool held_by_another_program(DWORD error)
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
        if (retries == 0 || !held_by_another_program(cause))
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

bool copy_name(const wchar_t* from, wchar_t (&to)[path_capacity])
{
    int n = 0;
    for (; from[n] != L'\0'; ++n) {
        if (n == path_capacity - 1)
            return false;
        to[n] = from[n];
    }
    to[n] = L'\0';
    return true;
}

// Whether `path` names a symbolic link itself, not the file it points to.
bool is_symbolic_link(const wchar_t* path)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
        && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Sets `file` to the name of the file open as `opened`, which `target`
// names: where `target` is a symbolic link, the file it finally points to,
// so that the link stays a link. Returns false when a link's final file
// cannot be named (no such call before Vista; a name too long).
bool final_name(HANDLE opened, const wchar_t* target, wchar_t (&file)[path_capacity])
{
    const auto final_path = reinterpret_cast<final_path_by_handle>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
    if (final_path) {
        const DWORD length =
            final_path(opened, file, path_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length > 0 && length < path_capacity)
            return true;
    }
    return !is_symbolic_link(target) && copy_name(target, file);
}

// Creates a temporary file beside `target`, exclusively under a fresh name
// that is left in `temporary`, with `attributes` and `security` (none: what
// the folder gives). Returns its handle, open for `access` and shared with
// no one, or INVALID_HANDLE_VALUE.
HANDLE create_temporary(const wchar_t* target, DWORD access, DWORD attributes,
                        SECURITY_ATTRIBUTES* security, wchar_t (&temporary)[path_capacity])
{
    const DWORD seed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(target, seed + attempt * 7919u, temporary)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE file =
            CreateFileW(temporary, access, 0, security, CREATE_NEW, attributes, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

// Writes the content through the fresh temporary file's own handle, gives
// it the old file's creation time (when there is an old file), flushes it
// to disk and closes the handle, whether all that worked or not.
bool fill_and_close_temporary(HANDLE file, const FILETIME* created, const void* data,
                              std::size_t size)
{
    const bool ok = write_all(file, static_cast<const unsigned char*>(data), size)
        && (!created || SetFileTime(file, created, nullptr, nullptr))
        && FlushFileBuffers(file);
    return close_after(file, ok);
}

// Compresses the fresh file `file` as the old one was. A file that stays
// uncompressed is still whole, so a failure is no reason to stop.
void compress(HANDLE file)
{
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    const DWORD cause = GetLastError();
    DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                    nullptr);
    SetLastError(cause);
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
    wchar_t file[path_capacity];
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
    if (!exists && GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) {
        // A link to nowhere: creating a file where it points is not asked
        // for, and putting a file in its place would lose the link.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return replace_status::cannot_open;
    }
    BY_HANDLE_FILE_INFORMATION old{};
    bool named = !exists && copy_name(target, file);
    if (exists) {
        const bool inspected = GetFileInformationByHandle(probe, &old) != 0;
        named = inspected && final_name(probe, target, file);
        if (!close_after(probe, inspected))
            return replace_status::cannot_open;
    }
    // A privileged user may open a read-only file for writing, but the
    // attribute still says to leave it alone, and a rename would drop it.
    if (exists && (old.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return replace_status::cannot_open;
    }
    // Other hard links would keep the old content, and an encrypted file's
    // key belongs to its user: both are rewritten where they are, as is a
    // link whose final file cannot be named.
    if (exists
        && (!named || old.nNumberOfLinks > 1
            || (old.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0))
        return rewrite_in_place(target, data, size);

    static file_security security;
    SECURITY_ATTRIBUTES* creation = nullptr;
    if (exists) {
        switch (read_security(file, security)) {
        case security_read::read:
            creation = creation_attributes(security);
            break;
        case security_read::none_here:
            break;
        case security_read::unreadable:
            return rewrite_in_place(target, data, size);
        }
    }

    const DWORD attributes =
        exists && (old.dwFileAttributes & kept_attributes) != 0
        ? old.dwFileAttributes & kept_attributes
        : FILE_ATTRIBUTE_NORMAL;
    const bool compressed = exists && (old.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    // Compressing takes read access as well.
    const DWORD access = compressed ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    const HANDLE fresh = create_temporary(file, access, attributes, creation, temporary);
    if (fresh == INVALID_HANDLE_VALUE) {
        if (!no_new_file_allowed(GetLastError()))
            return replace_status::cannot_write;
        return exists ? rewrite_in_place(target, data, size) : replace_status::cannot_open;
    }
    // Another user's file keeps its owner only where this user may give it.
    if (creation && !give_owner(temporary, security)) {
        close_after(fresh, false);
        remove_temporary(temporary);
        return rewrite_in_place(target, data, size);
    }
    if (compressed)
        compress(fresh);
    if (!fill_and_close_temporary(fresh, exists ? &old.ftCreationTime : nullptr, data, size)) {
        remove_temporary(temporary);
        return replace_status::cannot_write;
    }
    if (exists && !copy_named_streams(file, temporary)) {
        remove_temporary(temporary);
        return rewrite_in_place(target, data, size);
    }
    // A missing file is only ever created: whatever took its name meanwhile
    // is not replaced.
    const DWORD move_flags =
        exists ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : MOVEFILE_WRITE_THROUGH;
    const auto move = [&] { return MoveFileExW(temporary, file, move_flags) != 0; };
    if (!with_retries(move)) {
        // Held open by a program that does not share deletion (msvcrt's
        // fopen, a game reading its level), or in a folder whose rights
        // allow writing the file but not replacing it: the file itself can
        // still be rewritten.
        const DWORD cause = GetLastError();
        const bool held = held_by_another_program(cause);
        remove_temporary(temporary);
        if (!exists && (cause == ERROR_ALREADY_EXISTS || cause == ERROR_FILE_EXISTS))
            return replace_status::cannot_open;
        return exists && held ? rewrite_in_place(target, data, size)
                              : replace_status::cannot_write;
    }
    return replace_status::replaced;
}
