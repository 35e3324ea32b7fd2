#pragma once

// The plain file steps of the Windows replace, and what the platform code
// shares: owning a handle, retrying a call that another program's passing
// hold refuses, writing a whole content, opening a file shared with
// everyone, wide paths and a file's identity.

#include <cstddef>

#include <windows.h>

#include "file_identity.h"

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

// Closes the file that `file` holds after a step that succeeded or not
// (`ok`), and returns whether both did; the last error keeps the first
// failure's cause.
bool close_keeping_first_error(file_guard& file, bool ok);

// Another program holds the file: a scanner, an indexer or a backup tool
// for a moment, or a program that keeps it open without sharing its
// deletion, or maps it, for good (ERROR_USER_MAPPED_FILE, which Windows
// documents for a move or a truncation of a mapped file; the hook plays it
// in Outcomes/Win32SharingViolations). Retried first; a hold that lasts is
// worked around.
bool held_by_another_program(DWORD error);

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

// Writes the whole `size` bytes at `data` at the file's current position
// (its start, in a file just opened).
bool write_content(HANDLE file, const void* data, std::size_t size);

// Opens the existing file `path` for `access`, shared with everyone, as a
// rewrite in place must: other programs may hold it.
HANDLE open_shared(const wchar_t* path, DWORD access);

// Room for any path the W calls take: a "\\?\" path of up to 32,767
// characters, past MAX_PATH, as a long game directory's final path and the
// names built from it (a temporary file's, a stream's) can be. Buffers of
// this size are static storage: the tools allocate nothing.
constexpr int path_capacity = 32768;

// `path`, in the ANSI code page as the C runtime passes it, as the wide
// string the W calls take. False where it does not convert or fit.
inline bool widen(const char* path, wchar_t (&wide)[path_capacity])
{
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// Which file `information` describes: its volume and its file index there.
inline file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& information)
{
    file_identity identity;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32)
        | information.nFileIndexLow;
    identity.known = true;
    return identity;
}
