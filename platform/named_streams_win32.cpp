/*
 * Copies a file's named streams by listing them on the source and opening each as a path of its
 * own, the file's name followed by the stream's. The listing calls are looked up first, then each
 * stream is read and written in blocks and flushed. The first failure ends the loop and makes the
 * result false. The path and block buffers are static, so calls must not overlap.
 */
#include "named_streams_win32.h"
#include "file_io_win32.h"

#include <windows.h>

namespace {

// Older than the executables' oldest Windows: looked up at run time.
using find_first_stream = HANDLE(WINAPI*)(LPCWSTR, STREAM_INFO_LEVELS, LPVOID, DWORD);
using find_next_stream = BOOL(WINAPI*)(HANDLE, LPVOID);

// No streams, or none that this file system keeps.
bool no_streams(DWORD error)
{
    return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER
        || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// `file` followed by `stream` (":NAME:$DATA"), or false when it would not
// fit.
bool stream_path(const wchar_t* file, const wchar_t* stream, wchar_t (&path)[path_capacity])
{
    int n = 0;
    const wchar_t* parts[] = {file, stream};
    for (const wchar_t* part : parts)
        for (const wchar_t* c = part; *c != L'\0'; ++c) {
            // The last element is kept for the terminating null.
            if (n == path_capacity - 1)
                return false;
            path[n++] = *c;
        }
    path[n] = L'\0';
    return true;
}

bool copy_stream(const wchar_t* from, const wchar_t* to)
{
    static unsigned char buffer[65536];
    const HANDLE in =
        CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE out =
        CreateFileW(to, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    // `got` starts at 1 only to enter the loop; a successful read of 0 bytes is the end of the
    // stream. A short write counts as a failure.
    for (DWORD got = 1; ok && got > 0;) {
        DWORD written = 0;
        ok = ReadFile(in, buffer, sizeof buffer, &got, nullptr)
            && (got == 0 || (WriteFile(out, buffer, got, &written, nullptr) && written == got));
    }
    ok = ok && FlushFileBuffers(out);
    // CloseHandle stands before `ok`, so the handle is closed even after a failure, and a failed
    // close fails the copy.
    if (out != INVALID_HANDLE_VALUE)
        ok = CloseHandle(out) && ok;
    CloseHandle(in);
    return ok;
}

} // namespace

bool copy_named_streams(const wchar_t* from, const wchar_t* to)
{
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto first = reinterpret_cast<find_first_stream>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "FindFirstStreamW")));
    const auto next = reinterpret_cast<find_next_stream>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "FindNextStreamW")));
    if (!first || !next)
        return true;
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE found = first(from, FindStreamInfoStandard, &stream, 0);
    if (found == INVALID_HANDLE_VALUE)
        return no_streams(GetLastError());
    bool ok = true;
    // `continue` goes to the loop's condition, so skipping the unnamed stream still moves on to
    // the next one.
    do {
        // The file's content is the unnamed stream, "::$DATA".
        if (stream.cStreamName[0] == L':' && stream.cStreamName[1] == L':')
            continue;
        static wchar_t source[path_capacity];
        static wchar_t copy[path_capacity];
        ok = stream_path(from, stream.cStreamName, source)
            && stream_path(to, stream.cStreamName, copy) && copy_stream(source, copy);
    } while (ok && next(found, &stream));
    // `next` returns false both at the end of the list and on an error; only ERROR_HANDLE_EOF
    // means that every stream was seen. After a failed copy `ok` is already false and the last
    // error is not looked at.
    ok = ok && GetLastError() == ERROR_HANDLE_EOF;
    FindClose(found);
    return ok;
}
