#include "replace_file.h"
#include "file_io_win32.h"
#include "file_security_win32.h"
#include "named_streams_win32.h"
#include "replace_route.h"
#include "temporary_file_win32.h"

#include <optional>

#include <windows.h>
#include <winioctl.h>

// The Windows replace. Its shape is the POSIX one's
// (replace_file_posix.cpp): it gathers the facts about the old file, asks
// route_for which route to take, and takes it; what a step finds only by
// trying (a directory that takes no new file, a descriptor, owner or stream
// that cannot be set, a move that another program's lasting hold refuses)
// becomes a fact, the temporary file goes, and the route is asked again.
//
// The temporary file (temporary_file_win32.h) is created with the old
// file's DACL and the attributes it keeps, and written through the handle
// that created it.
//
// ReplaceFileW is not used: it needs an old file, can fail part way with
// the file left under another name, and merges attributes, streams and
// security by rules of its own, where a fully prepared file moved into
// place holds exactly the metadata meant.

namespace {

// A cloud file's "always keep here" and "free up space" marks, newer than
// the headers' names for them.
constexpr DWORD attribute_pinned = 0x00080000;
constexpr DWORD attribute_unpinned = 0x00100000;

// The metadata a rewrite copies from the old file, besides its content, its
// creation time, its security and its streams. Read-only files are refused
// before this matters. Never OFFLINE or the recall attributes: the new file
// is here, whole.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | attribute_pinned
    | attribute_unpinned;

// Newer than the executables' oldest Windows: looked up at run time.
using final_path_by_handle = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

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

// Writes the kept start of the file back over the new bytes, and truncates a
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
    // Finished, or put back, before a console event ends the process.
    const uninterrupted_step step;
    // Another program may map the file, and a mapped view refuses the truncation
    // after the new bytes are in: what they overwrite is kept first, and put
    // back when the rewrite fails after it began.
    static overwritten_start start;
    keep_start(target.path, size, start);
    const ULONGLONG old_length =
        (static_cast<ULONGLONG>(target.status.nFileSizeHigh) << 32) | target.status.nFileSizeLow;
    file_guard file{open_shared(target.path, GENERIC_WRITE)};
    if (!file.is_open())
        return replace_status::cannot_write;
    // The new bytes go in before anything is truncated, so a failure part way
    // never leaves the file shorter than its new content. A mapped view
    // refuses the truncation while it lasts: a passing one is waited for.
    const bool rewritten = write_content(file.handle, data, size)
        && with_retries([&] { return SetEndOfFile(file.handle) != 0; });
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

using attempt = replace_attempt;

// Creates the temporary file for `file`, writes the content and copies the
// metadata of the old file `target` (when there is one): its DACL at
// creation, its kept attributes, its owner and group, its compression, its
// creation time; then flushes it to disk and copies the named streams. The
// descriptor is read first: an I/O error there fails the call before
// anything is made.
attempt write_temporary(temporary_file& temporary, const wchar_t* file, const old_file& target,
                        replace_facts& facts, const void* data, std::size_t size)
{
    static file_security security;
    SECURITY_ATTRIBUTES* creation = nullptr;
    if (target.exists) {
        const security_read read = read_security(file, security);
        if (read == security_read::unreadable)
            return found_by_trying(facts.metadata_refused, temporary);
        if (read == security_read::failed)
            return replace_status::cannot_write;
        if (read == security_read::read)
            creation = creation_attributes(security);
    }
    const DWORD old_attributes = target.exists ? target.status.dwFileAttributes : 0;
    const DWORD attributes = (old_attributes & kept_attributes) != 0
        ? old_attributes & kept_attributes
        : FILE_ATTRIBUTE_NORMAL;
    const bool compressed = (old_attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    // Compressing takes read access as well.
    const DWORD access = compressed ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    // Made, written and closed before a console event may remove it.
    const uninterrupted_step step;
    const temporary_creation made =
        create_temporary(temporary, file, access, attributes, creation);
    if (made == temporary_creation::not_creatable)
        return found_by_trying(facts.no_new_file, temporary);
    if (made == temporary_creation::failed)
        return replace_status::cannot_write;
    // Another user's file keeps its owner only where this user may set it.
    if (creation && !copy_owner(temporary.name, security))
        return found_by_trying(facts.metadata_refused, temporary);
    if (compressed)
        compress(temporary.file.handle);
    const HANDLE handle = temporary.file.handle;
    const bool filled = write_content(handle, data, size)
        && (!target.exists || SetFileTime(handle, &target.status.ftCreationTime, nullptr, nullptr))
        && FlushFileBuffers(handle);
    // Still open, for the move: see temporary_file_win32.h.
    if (!filled)
        return replace_status::cannot_write;
    if (target.exists && !copy_named_streams(file, temporary.name))
        return found_by_trying(facts.metadata_refused, temporary);
    return std::nullopt;
}

// Whether the name `name` itself (a link is not followed) holds the file
// `expected`, by its volume and file index.
bool name_holds(const wchar_t* name, const file_identity& expected)
{
    file_guard file{
        CreateFileW(name, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file.is_open() || !GetFileInformationByHandle(file.handle, &information))
        return false;
    return same_identity(identity_of(information), expected);
}

// Whether a look at `file` finds nothing under its name.
bool names_nothing(const wchar_t* file)
{
    if (GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Where the old file's name holds nothing after a move, or cannot be looked
// at after a refused one, the temporary file may be the one copy of the
// content: the move is tried once more, and where that fails, or leaves the
// name empty again, the temporary file is kept, with `cause` as the last
// error.
replace_status move_once_more(temporary_file& temporary, const wchar_t* file, DWORD flags,
                              DWORD cause, held_file& held)
{
    if (move_temporary(temporary, file, flags) && !names_nothing(file))
        return replace_status::replaced;
    keep_temporary(temporary);
    // Its name, beside the file, for the message that names the kept copy:
    // the file's own name (ASCII), a dot and hex digits.
    const wchar_t* name = temporary.name;
    for (const wchar_t* at = temporary.name; *at != L'\0'; ++at)
        if (*at == L'\\')
            name = at + 1;
    std::size_t length = 0;
    for (; name[length] != L'\0' && length + 1 < sizeof held.kept_copy; ++length)
        held.kept_copy[length] = name[length] < 0x80 ? static_cast<char>(name[length]) : '?';
    held.kept_copy[length] = '\0';
    SetLastError(cause);
    return replace_status::cannot_write;
}

// Moves the written temporary file over `file`, where `target` was, through
// to the disk. A missing file is only ever created: whatever took its name
// meanwhile is not replaced. A file system that took the old file away
// before failing the move, or that reported a move it did not make, has
// left the temporary file as the one copy: see move_once_more.
attempt move_into_place(temporary_file& temporary, const wchar_t* file, const old_file& target,
                        replace_facts& facts, held_file& held)
{
    const DWORD move_flags = target.exists ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
                                           : MOVEFILE_WRITE_THROUGH;
    // Nothing is moved over a name that no longer holds the file opened:
    // another program or user put another there meanwhile. (After the
    // move only an empty name is looked for: FAT gives a renamed file
    // another file index.) The tool's own handle on the file read would stand
    // in the move's way: it goes first.
    let_go(held);
    if (target.exists && !name_holds(file, identity_of(target.status))) {
        remove_temporary(temporary);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return replace_status::cannot_open;
    }
    if (move_temporary(temporary, file, move_flags))
        return target.exists && names_nothing(file)
            ? move_once_more(temporary, file, move_flags, ERROR_FILE_NOT_FOUND, held)
            : replace_status::replaced;
    const DWORD cause = GetLastError();
    if (target.exists && GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES)
        return move_once_more(temporary, file, move_flags, cause, held);
    // Held by another program (open, shared for deletion or not, or mapped,
    // its handle kept or closed), or in a directory whose rights allow
    // writing the file but not replacing it: the file itself can still be
    // rewritten. No program that honours sharing can hold the new file,
    // whose own handle shares only its deletion; a kernel filter that holds
    // it past the retries sends the file in place too. No look at the level
    // tells these apart: a game's handle that shares deletion, or a view
    // whose handle was closed, lets a DELETE open through.
    if (target.exists && held_by_another_program(cause))
        return found_by_trying(facts.name_not_replaceable, temporary);
    remove_temporary(temporary);
    SetLastError(cause);
    const bool taken = cause == ERROR_ALREADY_EXISTS || cause == ERROR_FILE_EXISTS;
    return !target.exists && taken ? replace_status::cannot_open : replace_status::cannot_write;
}

// Replaces the file `target` through a temporary file moved over it.
attempt replace_by_rename(const old_file& target, replace_facts& facts, const void* data,
                          std::size_t size, held_file& held)
{
    static wchar_t name[path_capacity];
    temporary_file temporary(name);
    const attempt written = write_temporary(temporary, target.final, target, facts, data, size);
    if (written || facts.no_new_file || facts.metadata_refused)
        return written;
    return move_into_place(temporary, target.final, target, facts, held);
}

// Opens the file `target.path` names without truncating it, which proves it
// writable without touching it (a program that holds it open without
// sharing writes, and a read-only file, fail here), and finds what it is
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
    return close_keeping_first_error(probe, inspected);
}

// The facts of the opened file: other hard links would keep the old
// content, an encrypted file's key belongs to its user, and a link whose
// final file cannot be named cannot be renamed over.
replace_facts facts_of(const old_file& target)
{
    replace_facts facts;
    facts.exists = target.exists;
    facts.final_name_unknown = !target.named;
    facts.other_links = target.exists && target.status.nNumberOfLinks > 1;
    facts.encrypted =
        target.exists && (target.status.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
    // A privileged user may open a read-only file for writing, but the
    // attribute still says to leave it alone, and a rename would drop it.
    facts.dos_read_only =
        target.exists && (target.status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (facts.dos_read_only)
        SetLastError(ERROR_ACCESS_DENIED);
    return facts;
}

// Whether the opened old file is the one held, where one was read: the
// same volume and file index.
bool is_the_file_held(const old_file& target, const held_file& held)
{
    return !held.exists() || same_identity(identity_of(target.status), held.identity);
}

replace_status replace(const wchar_t* path, const void* data, std::size_t size, held_file& held)
{
    // Static, for its long final name.
    static old_file target;
    target.path = path;
    target.exists = false;
    target.named = false;
    target.status = {};
    if (!open_old_file(target))
        return replace_status::cannot_open;
    // The file read is the file replaced: another one put under the name
    // meanwhile, or none, is not written.
    if (held.exists() && (!target.exists || !is_the_file_held(target, held))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return replace_status::cannot_open;
    }
    replace_facts facts = facts_of(target);
    // No fact here asks for a missing file to be created directly.
    return follow_route(
        facts, [&] { return replace_by_rename(target, facts, data, size, held); },
        [&] { return rewrite_in_place(target, data, size); },
        [] { return replace_status::cannot_write; });
}

} // namespace

replace_status replace_held_file(held_file& file, const void* data, std::size_t size)
{
    // The W calls take the path as the C runtime passes it, widened.
    static wchar_t wide[path_capacity];
    if (!widen(file.path, wide))
        return replace_status::cannot_open;
    const replace_console_events events;
    return replace(wide, data, size, file);
}

replace_status replace_file(const char* path, const void* data, std::size_t size, held_file& file)
{
    // Nothing was read: nothing is held but the path.
    file.path = path;
    return replace_held_file(file, data, size);
}
