#include "replace_file.h"
#include "file_security_win32.h"
#include "replace_steps.h"
#include "named_streams_win32.h"
#include "wide_path_win32.h"

#include <windows.h>
#include <winioctl.h>

// The Windows replace. Its shape is the POSIX one's (replace_file_posix.cpp):
// the same helpers, under the same names, in the same order, and one place
// that falls back to the in-place rewrite.
//
// The temporary file is ".NAME." and eight hex digits beside the file,
// created with CREATE_NEW (no existing file or link is followed), the old
// file's DACL and the attributes it keeps, and written through the handle
// that created it. A move, or the removal of a temporary file after a
// failure, that fails with a sharing, access or lock violation (a scanner
// or an indexer holding the new file) is retried for about a second.
//
// ReplaceFileW is not used: it needs an old file, can fail part way with
// the file left under another name, and merges attributes, streams and
// security by rules of its own, where a fully prepared file moved into
// place carries exactly what is meant.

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

// Newer than the executables' oldest Windows: looked up at run time.
using final_path_by_handle = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

// The one owner of an open file: closes it on every way out, keeping the
// last error.
struct file_guard {
    HANDLE handle = INVALID_HANDLE_VALUE;

    file_guard() = default;
    explicit file_guard(HANDLE opened) : handle(opened) {}
    file_guard(const file_guard&) = delete;
    file_guard& operator=(const file_guard&) = delete;
    ~file_guard()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            const DWORD cause = GetLastError();
            CloseHandle(handle);
            SetLastError(cause);
        }
    }
    bool is_open() const { return handle != INVALID_HANDLE_VALUE; }
    // Hands the file over, to be closed by the caller.
    HANDLE release()
    {
        const HANDLE released = handle;
        handle = INVALID_HANDLE_VALUE;
        return released;
    }
};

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

// Writes the whole new content at the file's current position (its start,
// in a file just opened).
bool write_content(HANDLE file, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr))
            return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

// Closes the file that `file` holds after a step that succeeded or not
// (`ok`), and returns whether both did; the last error keeps the first
// failure's cause.
bool close_keeping_first_error(file_guard& file, bool ok)
{
    const DWORD cause = GetLastError();
    const bool closed = CloseHandle(file.release()) != 0;
    if (!ok)
        SetLastError(cause);
    return ok && closed;
}

// Removes a temporary file after a failure, keeping the failure's error.
// Returns whether it is gone.
bool remove_temporary(const wchar_t* temporary)
{
    const DWORD cause = GetLastError();
    const bool removed = with_retries([&] { return DeleteFileW(temporary) != 0; });
    SetLastError(cause);
    return removed;
}

// The folder or the medium allows no new file.
bool no_new_file_allowed(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
        || error == ERROR_SHARING_VIOLATION;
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

// Sets `temporary` to the name `file` would have as a hidden temporary
// file in its folder: ".NAME." and eight hex digits of `tag`. Returns false
// (ERROR_FILENAME_EXCED_RANGE) when it would not fit.
bool temporary_name(const wchar_t* file, DWORD tag, wchar_t (&temporary)[path_capacity])
{
    const int folder_length = name_start(file);
    int n = 0;
    auto put = [&](wchar_t c) {
        if (n < path_capacity - 1)
            temporary[n] = c;
        ++n;
    };
    for (int i = 0; i < folder_length; ++i)
        put(file[i]);
    put(L'.');
    for (const wchar_t* c = file + folder_length; *c != L'\0'; ++c)
        put(*c);
    put(L'.');
    for (int shift = 28; shift >= 0; shift -= 4)
        put(L"0123456789abcdef"[(tag >> shift) & 0xF]);
    temporary[n < path_capacity ? n : path_capacity - 1] = L'\0';
    if (n < path_capacity)
        return true;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// Copies `from` into `to`; false where it does not fit.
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

// The file named for the replace, or none where its name names no file yet.
struct old_file {
    const wchar_t* path = nullptr;
    bool exists = false;
    BY_HANDLE_FILE_INFORMATION status{};
    // The name a move must replace (a link's final file), where `named`.
    wchar_t final[path_capacity];
    bool named = false;
};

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

// Sets `file` to the name of the file open as `opened`, which `path`
// names: where `path` is a symbolic link, the file it finally points to,
// so that the link stays a link. Returns false when a link's final file
// cannot be named (no such call before Vista; a name too long).
bool final_name(HANDLE opened, const wchar_t* path, wchar_t (&file)[path_capacity])
{
    const auto final_path = reinterpret_cast<final_path_by_handle>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
    if (final_path) {
        const DWORD length =
            final_path(opened, file, path_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length > 0 && length < path_capacity)
            return true;
    }
    return !is_symbolic_link(path) && copy_name(path, file);
}

// Opens the existing file `path` for `access`, shared with everyone, as a
// rewrite in place must: other programs may hold it.
HANDLE open_shared(const wchar_t* path, DWORD access)
{
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The start of the old file that an in-place rewrite overwrites: static
// storage, as the tools allocate nothing; a longer content is rewritten
// without it.
struct overwritten_start {
    unsigned char bytes[65536];
    std::size_t count = 0;
    bool kept = false;
};

// Keeps the first `size` bytes of the file `path` (fewer where it is
// shorter) in `start`, where they can be read.
void keep_start(const wchar_t* path, std::size_t size, overwritten_start& start)
{
    start.count = 0;
    start.kept = false;
    if (size > sizeof start.bytes)
        return;
    file_guard file{open_shared(path, GENERIC_READ)};
    if (!file.is_open())
        return;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, start.bytes + start.count,
                      static_cast<DWORD>(size - start.count), &got, nullptr))
            return;
        if (got == 0 || (start.count += got) == size)
            break;
    }
    start.kept = true;
}

// Writes the kept start of the file back over the new bytes, and cuts a
// file that the rewrite grew back to its old `length`, so that a failed
// rewrite leaves the file as it was. Keeps the failure's error.
void put_back(const wchar_t* path, const overwritten_start& start, ULONGLONG length)
{
    const DWORD cause = GetLastError();
    file_guard file{open_shared(path, GENERIC_WRITE)};
    // Only a file shorter than the new content was grown, and only the
    // kept bytes' end is where it ended.
    if (file.is_open() && write_content(file.handle, start.bytes, start.count)
        && (length > start.count || SetEndOfFile(file.handle)))
        FlushFileBuffers(file.handle);
    SetLastError(cause);
}

replace_status rewrite_in_place(const old_file& target, const void* data, std::size_t size)
{
    // Another program may map the file, and a mapped view refuses the cut
    // after the new bytes are in: what they overwrite is kept first, and put
    // back when the rewrite fails after it began.
    static overwritten_start start;
    keep_start(target.path, size, start);
    const ULONGLONG old_length =
        (static_cast<ULONGLONG>(target.status.nFileSizeHigh) << 32) | target.status.nFileSizeLow;
    file_guard file{open_shared(target.path, GENERIC_WRITE)};
    if (!file.is_open())
        return replace_status::cannot_write;
    // The new bytes go in before anything is cut, so a failure part way
    // never leaves the file shorter than its new content.
    const bool rewritten = write_content(file.handle, data, size) && SetEndOfFile(file.handle);
    if (!rewritten) {
        close_keeping_first_error(file, false);
        if (start.kept)
            put_back(target.path, start, old_length);
        return replace_status::cannot_write;
    }
    return close_keeping_first_error(file, FlushFileBuffers(file.handle))
        ? replace_status::replaced
        : replace_status::cannot_write;
}

// The temporary file: its name, and the file while it is open. It is removed
// on every way out, unless it has been moved into place.
struct temporary_file {
    wchar_t (&name)[path_capacity];
    file_guard file;
    bool made = false;

    // `storage` holds the name: static, as the tools allocate nothing.
    explicit temporary_file(wchar_t (&storage)[path_capacity]) : name(storage) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file()
    {
        if (file.is_open())
            close_keeping_first_error(file, false);
        if (made)
            remove_temporary(name);
    }
};

// Creates a temporary file beside `file`, exclusively under a fresh name,
// with `attributes` and `security` (none: what the folder gives), open for
// `access` and shared with no one.
temporary_step create_temporary(temporary_file& temporary, const wchar_t* file, DWORD access,
                                DWORD attributes, SECURITY_ATTRIBUTES* security)
{
    const DWORD seed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(file, seed + attempt * 7919u, temporary.name))
            return temporary_step::not_creatable;
        temporary.file.handle =
            CreateFileW(temporary.name, access, 0, security, CREATE_NEW, attributes, nullptr);
        if (temporary.file.is_open()) {
            temporary.made = true;
            return temporary_step::ok;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return no_new_file_allowed(GetLastError()) ? temporary_step::not_creatable
                                                : temporary_step::failed;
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

// Creates the temporary file for `file` and gives it the content and what
// the old file `target` carries (when there is one): its DACL at creation,
// its kept attributes, its owner and group, its compression, its creation
// time; then flushes it to disk, closes it and copies the named streams.
temporary_step write_temporary(temporary_file& temporary, const wchar_t* file,
                               const old_file& target, const void* data, std::size_t size)
{
    static file_security security;
    SECURITY_ATTRIBUTES* creation = nullptr;
    if (target.exists) {
        switch (read_security(file, security)) {
        case security_read::read:
            creation = creation_attributes(security);
            break;
        case security_read::none_here:
            break;
        case security_read::unreadable:
            return temporary_step::attributes_not_kept;
        case security_read::failed:
            return temporary_step::failed;
        }
    }
    const DWORD old_attributes = target.exists ? target.status.dwFileAttributes : 0;
    const DWORD attributes = (old_attributes & kept_attributes) != 0
        ? old_attributes & kept_attributes
        : FILE_ATTRIBUTE_NORMAL;
    const bool compressed = (old_attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    // Compressing takes read access as well.
    const DWORD access = compressed ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    const temporary_step created = create_temporary(temporary, file, access, attributes, creation);
    if (created != temporary_step::ok)
        return created;
    // Another user's file keeps its owner only where this user may give it.
    if (creation && !give_owner(temporary.name, security))
        return temporary_step::attributes_not_kept;
    if (compressed)
        compress(temporary.file.handle);
    const HANDLE handle = temporary.file.handle;
    const bool filled = write_content(handle, data, size)
        && (!target.exists || SetFileTime(handle, &target.status.ftCreationTime, nullptr, nullptr))
        && FlushFileBuffers(handle);
    if (!close_keeping_first_error(temporary.file, filled))
        return temporary_step::failed;
    if (target.exists && !copy_named_streams(file, temporary.name))
        return temporary_step::attributes_not_kept;
    return temporary_step::ok;
}

// Moves the written temporary file over `file`, where `target` was, through
// to the disk.
rename_outcome move_into_place(temporary_file& temporary, const wchar_t* file,
                               const old_file& target)
{
    // A missing file is only ever created: whatever took its name meanwhile
    // is not replaced.
    const DWORD move_flags = target.exists ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
                                           : MOVEFILE_WRITE_THROUGH;
    const auto move = [&] { return MoveFileExW(temporary.name, file, move_flags) != 0; };
    if (with_retries(move)) {
        temporary.made = false;
        return rename_outcome::replaced;
    }
    // A file system that took the old file away before failing the move
    // has left the temporary file as the one copy: the move is tried once
    // more, and where that fails too the temporary file is kept.
    const DWORD cause = GetLastError();
    if (target.exists && GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) {
        temporary.made = false;
        if (MoveFileExW(temporary.name, file, move_flags))
            return rename_outcome::replaced;
        SetLastError(cause);
        return rename_outcome::cannot_write;
    }
    // Held open by a program that does not share deletion (msvcrt's fopen, a
    // game reading its level), or in a folder whose rights allow writing the
    // file but not replacing it: the file itself can still be rewritten.
    remove_temporary(temporary.name);
    temporary.made = false;
    if (!target.exists && (cause == ERROR_ALREADY_EXISTS || cause == ERROR_FILE_EXISTS))
        return rename_outcome::cannot_open;
    return target.exists && held_by_another_program(cause) ? rename_outcome::in_place
                                                           : rename_outcome::cannot_write;
}

// Replaces the file `target` through a temporary file moved over it.
rename_outcome replace_by_rename(const old_file& target, const void* data, std::size_t size)
{
    // Other hard links would keep the old content, and an encrypted file's
    // key belongs to its user: both are rewritten where they are, as is a
    // link whose final file cannot be named.
    if (!target.named
        || (target.exists
            && (target.status.nNumberOfLinks > 1
                || (target.status.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0)))
        return rename_outcome::in_place;
    static wchar_t name[path_capacity];
    temporary_file temporary(name);
    const temporary_step step = write_temporary(temporary, target.final, target, data, size);
    if (step != temporary_step::ok)
        return outcome_of(step);
    return move_into_place(temporary, target.final, target);
}

// Opens the file `target.path` names without truncating it, which proves it
// writable without touching it (a program that holds it open without
// sharing writes, and a read-only file, fail here), and learns what it is
// and which name a move must replace. A missing file is fine: it will be
// created.
bool open_old_file(old_file& target)
{
    file_guard probe{open_shared(target.path, GENERIC_WRITE)};
    target.exists = probe.is_open();
    if (!target.exists) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return false;
        if (GetFileAttributesW(target.path) != INVALID_FILE_ATTRIBUTES) {
            // A link to nowhere: creating a file where it points is not
            // asked for, and putting a file in its place would lose the link.
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        target.named = copy_name(target.path, target.final);
        return true;
    }
    // Closed before the move: a handle of our own would stand in its way.
    const bool inspected = GetFileInformationByHandle(probe.handle, &target.status) != 0;
    target.named = inspected && final_name(probe.handle, target.path, target.final);
    if (!close_keeping_first_error(probe, inspected))
        return false;
    // A privileged user may open a read-only file for writing, but the
    // attribute still says to leave it alone, and a rename would drop it.
    if ((target.status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

replace_status replace(const wchar_t* path, const void* data, std::size_t size)
{
    // Static, for its long final name.
    static old_file target;
    target.path = path;
    target.exists = false;
    target.named = false;
    target.status = {};
    if (!open_old_file(target))
        return replace_status::cannot_open;
    const rename_outcome outcome = replace_by_rename(target, data, size);
    if (outcome != rename_outcome::in_place)
        return status_of(outcome);
    // The one fallback. Any temporary file is gone by now.
    return target.exists ? rewrite_in_place(target, data, size) : replace_status::cannot_open;
}

} // namespace

replace_status replace_file(const char* path, const void* data, std::size_t size)
{
    // The W calls take the path as the C runtime passes it, widened.
    static wchar_t wide[path_capacity];
    if (!widen(path, wide))
        return replace_status::cannot_open;
    return replace(wide, data, size);
}
