// A test-only object linked into copies of the Windows tools (never into
// the shipped ones) that counts, fails or ends the process at the calls into
// KERNEL32 and ADVAPI32 that the tools' own code makes while main runs.
//
// Before main, it patches the executable's import table so that each
// KERNEL32 and ADVAPI32 function in the table below goes through a wrapper;
// GetProcAddress hands out the wrapper of a function looked up at run time. The linker
// wraps main (-Wl,--wrap=main), and the wrappers act only while it runs,
// so the C runtime's own start-up and exit are left alone. It is steered by
// the environment, as hook_protocol.h says.
// The hook's own work goes through the real functions and msvcrt's streams,
// never through the patched table.

#include "hook_protocol.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr UINT ended_at_call = hook_protocol::ended_at_call;

struct failure {
    char name[64];
    int from;
    bool onwards;
    DWORD error;
};

struct hook_state {
    bool armed = false;
    std::FILE* log = nullptr;
    failure failures[4] = {};
    char end_name[64] = {};
    int end_at = 0;
    // A console event delivered at a call, to the handler the tool set.
    char ctrl_event_name[64] = {};
    int ctrl_event_at = 0;
    DWORD ctrl_event = 0;
    PHANDLER_ROUTINE ctrl_handler = nullptr;
    DWORD added_attributes = 0;
    // The old file's DACL shows as protected from inheritance.
    bool protected_dacl = false;
    // The old file lists the unnamed stream and one named stream, as NTFS
    // does; `streams_listed` counts them out.
    bool ntfs_streams = false;
    int streams_listed = 0;
    char console_event[16] = {};
    // The event put at the head stays there until it is read, as a real
    // one would.
    bool event_at_head = false;
    INPUT_RECORD head_event = {};
    // What every MoveFileExW does instead of the move: nothing asked, or
    // "drops_target_failing" or "drops_target_reporting_success".
    char move[40] = {};
    // A call that waits before it is made.
    char pause_name[64] = {};
    int pause_at = 0;
    DWORD pause_milliseconds = 0;
};

hook_state state;

struct hooked {
    const char* name;
    void* wrapper;
    void* real;
    int calls;
    DWORD default_error;
};

hooked* find(const char* name);
hooked* find_or_null(const char* name);

void raise_console_event();

// Counts a call of `name` and says whether it must fail. Ends the process
// where asked.
bool must_fail(const char* name, const char* detail = nullptr)
{
    if (!state.armed)
        return false;
    hooked* h = find(name);
    const int occurrence = ++h->calls;
    if (state.log) {
        std::fprintf(state.log, "%s %d%s%s\n", name, occurrence, detail ? " " : "",
                     detail ? detail : "");
        std::fflush(state.log);
    }
    if (state.end_at == occurrence && std::strcmp(state.end_name, name) == 0)
        TerminateProcess(GetCurrentProcess(), ended_at_call);
    if (state.ctrl_event_at == occurrence && std::strcmp(state.ctrl_event_name, name) == 0)
        raise_console_event();
    if (state.pause_at == occurrence && std::strcmp(state.pause_name, name) == 0)
        Sleep(state.pause_milliseconds);
    for (const failure& f : state.failures) {
        if (std::strcmp(f.name, name) != 0)
            continue;
        if (occurrence == f.from || (f.onwards && occurrence > f.from)) {
            SetLastError(f.error ? f.error : h->default_error);
            return true;
        }
    }
    return false;
}

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(find(name)->real);
}

// What Windows does for a console event: on a thread of its own, it calls
// the handler the process set, and where that returns FALSE (or there is
// none), its own handler ends the process with STATUS_CONTROL_C_EXIT.
DWORD WINAPI deliver_console_event(void*)
{
    const PHANDLER_ROUTINE handler = state.ctrl_handler;
    if (!handler || !handler(state.ctrl_event))
        ExitProcess(hook_protocol::control_c_exit);
    return 0;
}

// Delivers the console event, and gives its thread up to 200 ms to run
// before the call is made: the handler then waits for the step the call
// belongs to, as it would on Windows.
void raise_console_event()
{
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, deliver_console_event, nullptr, 0, &id);
    if (!thread)
        std::abort();
    using wait_function = DWORD(WINAPI*)(HANDLE, DWORD);
    real<wait_function>("WaitForSingleObject")(thread, 200);
}

// One wrapper per function: the real call, unless it must fail.
#define WRAP(result, name, parameters, arguments, failure)                                        \
    result WINAPI hooked_##name parameters                                                        \
    {                                                                                             \
        using function = result(WINAPI*) parameters;                                              \
        if (must_fail(#name))                                                                     \
            return failure;                                                                       \
        return real<function>(#name) arguments;                                                   \
    }

// SetConsoleCtrlHandler also keeps the handler the tool sets, for the
// console event the hook delivers.
BOOL WINAPI hooked_SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    using function = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
    if (must_fail("SetConsoleCtrlHandler"))
        return FALSE;
    const BOOL done = real<function>("SetConsoleCtrlHandler")(handler, add);
    if (done && handler && add)
        state.ctrl_handler = handler;
    else if (done && handler == state.ctrl_handler)
        state.ctrl_handler = nullptr;
    return done;
}

// Whether the wide string `name` ends with `tail`.
bool ends_with(LPCWSTR name, const wchar_t* tail)
{
    const std::size_t n = std::wcslen(name);
    const std::size_t t = std::wcslen(tail);
    return n >= t && std::wcscmp(name + n - t, tail) == 0;
}

// CreateFileW logs how it opens (the creation disposition), the flags and
// attributes it is given, whether the descriptor it is given protects its
// DACL from inheritance ("protected", "inheriting", or "-" for none), and
// "unnamed-stream" where the name is a file's "::$DATA", its content.
HANDLE WINAPI hooked_CreateFileW(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e,
                                 DWORD f, HANDLE g)
{
    const char* dacl = "-";
    if (d && d->lpSecurityDescriptor)
        dacl = (static_cast<const SECURITY_DESCRIPTOR*>(d->lpSecurityDescriptor)->Control
                & SE_DACL_PROTECTED)
            ? "protected"
            : "inheriting";
    char detail[64];
    std::snprintf(detail, sizeof detail, "%lu %lx %s%s", e, f, dacl,
                  a && ends_with(a, L"::$DATA") ? " unnamed-stream" : "");
    if (must_fail("CreateFileW", detail))
        return INVALID_HANDLE_VALUE;
    using function =
        HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    return real<function>("CreateFileW")(a, b, c, d, e, f, g);
}
WRAP(BOOL, ReadFile, (HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e), (a, b, c, d, e),
     FALSE)
WRAP(BOOL, WriteFile, (HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e), (a, b, c, d, e),
     FALSE)
// A failing close still closes: the handle is gone either way, as it is
// after any close on Windows that got a valid handle.
BOOL WINAPI hooked_CloseHandle(HANDLE a)
{
    using function = BOOL(WINAPI*)(HANDLE);
    const bool fail = must_fail("CloseHandle");
    const BOOL closed = real<function>("CloseHandle")(a);
    if (!fail)
        return closed;
    SetLastError(find("CloseHandle")->default_error);
    return FALSE;
}
WRAP(int, MultiByteToWideChar, (UINT a, DWORD b, LPCCH c, int d, LPWSTR e, int f),
     (a, b, c, d, e, f), 0)
WRAP(BOOL, FlushFileBuffers, (HANDLE a), (a), FALSE)
WRAP(BOOL, SetEndOfFile, (HANDLE a), (a), FALSE)
WRAP(BOOL, DeleteFileW, (LPCWSTR a), (a), FALSE)
// MoveFileExW may delete its destination instead, then fail or report a
// move it did not make.
BOOL WINAPI hooked_MoveFileExW(LPCWSTR a, LPCWSTR b, DWORD c)
{
    if (must_fail("MoveFileExW"))
        return FALSE;
    if (state.move[0] == '\0')
        return real<BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD)>("MoveFileExW")(a, b, c);
    real<BOOL(WINAPI*)(LPCWSTR)>("DeleteFileW")(b);
    if (std::strcmp(state.move, "drops_target_reporting_success") == 0)
        return TRUE;
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}
WRAP(HANDLE, GetStdHandle, (DWORD a), (a), INVALID_HANDLE_VALUE)
WRAP(BOOL, GetConsoleMode, (HANDLE a, LPDWORD b), (a, b), FALSE)
WRAP(DWORD, WaitForSingleObject, (HANDLE a, DWORD b), (a, b), WAIT_FAILED)
WRAP(DWORD, GetFileAttributesW, (LPCWSTR a), (a), INVALID_FILE_ATTRIBUTES)
WRAP(HANDLE, FindFirstFileW, (LPCWSTR a, LPWIN32_FIND_DATAW b), (a, b), INVALID_HANDLE_VALUE)
WRAP(BOOL, FindClose, (HANDLE a), (a), FALSE)
WRAP(BOOL, DeviceIoControl,
     (HANDLE a, DWORD b, LPVOID c, DWORD d, LPVOID e, DWORD f, LPDWORD g, LPOVERLAPPED h),
     (a, b, c, d, e, f, g, h), FALSE)
WRAP(DWORD, GetFinalPathNameByHandleW, (HANDLE a, LPWSTR b, DWORD c, DWORD d), (a, b, c, d), 0)
// Puts the stream that NTFS lists as number `n` (0: the unnamed one,
// "::$DATA"; 1: ":note:$DATA") in `found`; false past them.
bool listed_stream(int n, LPVOID found)
{
    const wchar_t* names[] = {L"::$DATA", L":note:$DATA"};
    if (n > 1) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    auto* stream = static_cast<WIN32_FIND_STREAM_DATA*>(found);
    stream->StreamSize.QuadPart = n == 0 ? 4096 : 5;
    std::wcscpy(stream->cStreamName, names[n]);
    return true;
}

// Where the old file is to list NTFS's streams, the listing is the hook's
// own: a handle that stands for it, and the two streams in turn.
HANDLE WINAPI hooked_FindFirstStreamW(LPCWSTR a, STREAM_INFO_LEVELS b, LPVOID c, DWORD d)
{
    if (must_fail("FindFirstStreamW"))
        return INVALID_HANDLE_VALUE;
    if (state.ntfs_streams) {
        state.streams_listed = 1;
        listed_stream(0, c);
        return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x57AE));
    }
    using function = HANDLE(WINAPI*)(LPCWSTR, STREAM_INFO_LEVELS, LPVOID, DWORD);
    return real<function>("FindFirstStreamW")(a, b, c, d);
}
BOOL WINAPI hooked_FindNextStreamW(HANDLE a, LPVOID b)
{
    if (must_fail("FindNextStreamW"))
        return FALSE;
    if (state.ntfs_streams && a == reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x57AE)))
        return listed_stream(state.streams_listed++, b);
    using function = BOOL(WINAPI*)(HANDLE, LPVOID);
    return real<function>("FindNextStreamW")(a, b);
}
// The first descriptor read (the old file's) can be made to show its DACL
// protected from inheritance, which wine never reports.
BOOL WINAPI hooked_GetFileSecurityW(LPCWSTR a, SECURITY_INFORMATION b, PSECURITY_DESCRIPTOR c,
                                    DWORD d, LPDWORD e)
{
    const int before = find("GetFileSecurityW")->calls;
    if (must_fail("GetFileSecurityW"))
        return FALSE;
    using function =
        BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
    const BOOL read = real<function>("GetFileSecurityW")(a, b, c, d, e);
    if (read && state.protected_dacl && before == 0 && (b & DACL_SECURITY_INFORMATION))
        static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(c)->Control |= SE_DACL_PROTECTED;
    return read;
}
// SetFileSecurityW logs which parts of the descriptor it sets, in hex.
BOOL WINAPI hooked_SetFileSecurityW(LPCWSTR a, SECURITY_INFORMATION b, PSECURITY_DESCRIPTOR c)
{
    char detail[16];
    std::snprintf(detail, sizeof detail, "%lx", static_cast<unsigned long>(b));
    if (must_fail("SetFileSecurityW", detail))
        return FALSE;
    using function = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
    return real<function>("SetFileSecurityW")(a, b, c);
}
WRAP(BOOL, GetSecurityDescriptorDacl, (PSECURITY_DESCRIPTOR a, LPBOOL b, PACL* c, LPBOOL d),
     (a, b, c, d), FALSE)
WRAP(BOOL, GetSecurityDescriptorControl,
     (PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR_CONTROL b, LPDWORD c), (a, b, c), FALSE)
WRAP(BOOL, GetSecurityDescriptorOwner, (PSECURITY_DESCRIPTOR a, PSID* b, LPBOOL c), (a, b, c),
     FALSE)
WRAP(BOOL, GetSecurityDescriptorGroup, (PSECURITY_DESCRIPTOR a, PSID* b, LPBOOL c), (a, b, c),
     FALSE)
WRAP(BOOL, InitializeSecurityDescriptor, (PSECURITY_DESCRIPTOR a, DWORD b), (a, b), FALSE)
WRAP(BOOL, SetSecurityDescriptorDacl, (PSECURITY_DESCRIPTOR a, BOOL b, PACL c, BOOL d),
     (a, b, c, d), FALSE)
WRAP(BOOL, SetSecurityDescriptorControl,
     (PSECURITY_DESCRIPTOR a, SECURITY_DESCRIPTOR_CONTROL b, SECURITY_DESCRIPTOR_CONTROL c),
     (a, b, c), FALSE)
// A failed comparison says "differ", as EqualSid does.
WRAP(BOOL, EqualSid, (PSID a, PSID b), (a, b), FALSE)
WRAP(HMODULE, GetModuleHandleW, (LPCWSTR a), (a), nullptr)

// A function looked up at run time goes through its wrapper too.
FARPROC WINAPI hooked_GetProcAddress(HMODULE a, LPCSTR b)
{
    using function = FARPROC(WINAPI*)(HMODULE, LPCSTR);
    if (must_fail("GetProcAddress"))
        return nullptr;
    const FARPROC found = real<function>("GetProcAddress")(a, b);
    if (!found || !state.armed || IS_INTRESOURCE(b))
        return found;
    hooked* h = find_or_null(b);
    if (!h)
        return found;
    h->real = reinterpret_cast<void*>(found);
    return reinterpret_cast<FARPROC>(h->wrapper);
}

// Reports the first event asked for in TILETOOLS_HOOK_CONSOLE_EVENT, once.
BOOL WINAPI hooked_PeekConsoleInputW(HANDLE a, PINPUT_RECORD b, DWORD c, LPDWORD d)
{
    if (must_fail("PeekConsoleInputW"))
        return FALSE;
    if (state.armed && std::strcmp(state.console_event, "modifiers") == 0) {
        // Each lone modifier's and lock's key-down, put into the console's
        // real input, where _kbhit sees them too.
        const WORD keys[] = {VK_SHIFT, VK_CONTROL, VK_MENU,    VK_LWIN,
                             VK_RWIN,  VK_CAPITAL, VK_NUMLOCK, VK_SCROLL};
        INPUT_RECORD presses[sizeof keys / sizeof keys[0]] = {};
        for (std::size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
            presses[i].EventType = KEY_EVENT;
            presses[i].Event.KeyEvent.bKeyDown = TRUE;
            presses[i].Event.KeyEvent.wRepeatCount = 1;
            presses[i].Event.KeyEvent.wVirtualKeyCode = keys[i];
        }
        DWORD written = 0;
        WriteConsoleInputW(a, presses, sizeof keys / sizeof keys[0], &written);
        state.console_event[0] = '\0';
    }
    if (state.armed && state.console_event[0] != '\0' && c > 0) {
        INPUT_RECORD& e = state.head_event;
        std::memset(&e, 0, sizeof e);
        if (std::strcmp(state.console_event, "focus") == 0) {
            e.EventType = FOCUS_EVENT;
            e.Event.FocusEvent.bSetFocus = TRUE;
        } else if (std::strcmp(state.console_event, "release") == 0) {
            // The release of the Enter that started the tool, as cmd.exe
            // leaves it in the input.
            e.EventType = KEY_EVENT;
            e.Event.KeyEvent.bKeyDown = FALSE;
            e.Event.KeyEvent.wRepeatCount = 1;
            e.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
            e.Event.KeyEvent.uChar.UnicodeChar = L'\r';
        } else {
            e.EventType = KEY_EVENT;
            e.Event.KeyEvent.bKeyDown = TRUE;
            e.Event.KeyEvent.wRepeatCount = 1;
            e.Event.KeyEvent.wVirtualKeyCode = VK_UP;
        }
        state.event_at_head = true;
        state.console_event[0] = '\0';
    }
    if (state.armed && state.event_at_head && c > 0) {
        *b = state.head_event;
        *d = 1;
        return TRUE;
    }
    using function = BOOL(WINAPI*)(HANDLE, PINPUT_RECORD, DWORD, LPDWORD);
    return real<function>("PeekConsoleInputW")(a, b, c, d);
}

// Reading takes the event put at the head, where there is one.
BOOL WINAPI hooked_ReadConsoleInputW(HANDLE a, PINPUT_RECORD b, DWORD c, LPDWORD d)
{
    if (must_fail("ReadConsoleInputW"))
        return FALSE;
    if (state.armed && state.event_at_head && c > 0) {
        *b = state.head_event;
        *d = 1;
        state.event_at_head = false;
        return TRUE;
    }
    using function = BOOL(WINAPI*)(HANDLE, PINPUT_RECORD, DWORD, LPDWORD);
    return real<function>("ReadConsoleInputW")(a, b, c, d);
}

// GetFileInformationByHandle logs the attributes and creation time it finds,
// with the attributes the settings add among them.
BOOL WINAPI hooked_GetFileInformationByHandle(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b)
{
    // Only reads: made first, so that its findings can be logged.
    using function = BOOL(WINAPI*)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
    const BOOL found = real<function>("GetFileInformationByHandle")(a, b);
    if (found && state.armed)
        b->dwFileAttributes |= state.added_attributes;
    char detail[48] = "-";
    if (found)
        std::snprintf(detail, sizeof detail, "%lx %llu", b->dwFileAttributes,
                      (static_cast<unsigned long long>(b->ftCreationTime.dwHighDateTime) << 32)
                          | b->ftCreationTime.dwLowDateTime);
    if (must_fail("GetFileInformationByHandle", detail))
        return FALSE;
    return found;
}

// SetFileTime logs the creation time it is asked to set.
BOOL WINAPI hooked_SetFileTime(HANDLE a, const FILETIME* b, const FILETIME* c, const FILETIME* d)
{
    char detail[32] = "-";
    if (b)
        std::snprintf(detail, sizeof detail, "%llu",
                      (static_cast<unsigned long long>(b->dwHighDateTime) << 32)
                          | b->dwLowDateTime);
    if (must_fail("SetFileTime", detail))
        return FALSE;
    using function = BOOL(WINAPI*)(HANDLE, const FILETIME*, const FILETIME*, const FILETIME*);
    return real<function>("SetFileTime")(a, b, c, d);
}

#define ENTRY(name, error)                                                                        \
    {                                                                                             \
#name, reinterpret_cast < void*>(&hooked_##name), nullptr, 0, error                       \
    }

hooked table[] = {
    ENTRY(CreateFileW, ERROR_ACCESS_DENIED),
    ENTRY(ReadFile, ERROR_IO_DEVICE),
    ENTRY(WriteFile, ERROR_DISK_FULL),
    ENTRY(CloseHandle, ERROR_IO_DEVICE),
    ENTRY(MultiByteToWideChar, ERROR_IO_DEVICE),
    ENTRY(GetFileInformationByHandle, ERROR_IO_DEVICE),
    ENTRY(FlushFileBuffers, ERROR_IO_DEVICE),
    ENTRY(SetEndOfFile, ERROR_IO_DEVICE),
    ENTRY(DeleteFileW, ERROR_IO_DEVICE),
    ENTRY(MoveFileExW, ERROR_IO_DEVICE),
    ENTRY(GetStdHandle, ERROR_IO_DEVICE),
    ENTRY(GetConsoleMode, ERROR_IO_DEVICE),
    ENTRY(PeekConsoleInputW, ERROR_IO_DEVICE),
    ENTRY(ReadConsoleInputW, ERROR_IO_DEVICE),
    ENTRY(WaitForSingleObject, ERROR_IO_DEVICE),
    ENTRY(SetFileTime, ERROR_IO_DEVICE),
    ENTRY(GetFileAttributesW, ERROR_IO_DEVICE),
    ENTRY(FindFirstFileW, ERROR_IO_DEVICE),
    ENTRY(FindClose, ERROR_IO_DEVICE),
    ENTRY(DeviceIoControl, ERROR_IO_DEVICE),
    ENTRY(GetFinalPathNameByHandleW, ERROR_IO_DEVICE),
    ENTRY(FindFirstStreamW, ERROR_IO_DEVICE),
    ENTRY(FindNextStreamW, ERROR_IO_DEVICE),
    ENTRY(GetFileSecurityW, ERROR_IO_DEVICE),
    ENTRY(SetFileSecurityW, ERROR_IO_DEVICE),
    ENTRY(GetSecurityDescriptorDacl, ERROR_IO_DEVICE),
    ENTRY(GetSecurityDescriptorControl, ERROR_IO_DEVICE),
    ENTRY(GetSecurityDescriptorOwner, ERROR_IO_DEVICE),
    ENTRY(GetSecurityDescriptorGroup, ERROR_IO_DEVICE),
    ENTRY(InitializeSecurityDescriptor, ERROR_IO_DEVICE),
    ENTRY(SetSecurityDescriptorDacl, ERROR_IO_DEVICE),
    ENTRY(SetSecurityDescriptorControl, ERROR_IO_DEVICE),
    ENTRY(EqualSid, ERROR_IO_DEVICE),
    ENTRY(GetModuleHandleW, ERROR_IO_DEVICE),
    ENTRY(GetProcAddress, ERROR_PROC_NOT_FOUND),
    ENTRY(SetConsoleCtrlHandler, ERROR_IO_DEVICE),
};

hooked* find_or_null(const char* name)
{
    for (hooked& h : table)
        if (std::strcmp(h.name, name) == 0)
            return &h;
    return nullptr;
}

hooked* find(const char* name)
{
    if (hooked* h = find_or_null(name))
        return h;
    std::abort();
}

void read_settings()
{
    if (const char* path = std::getenv(hook_protocol::log_variable))
        state.log = std::fopen(path, "a");
    const char* spec = std::getenv(hook_protocol::fail_variable);
    for (failure& f : state.failures) {
        if (!spec || *spec == '\0')
            break;
        int used = 0;
        if (std::sscanf(spec, "%63[^:]:%d%n", f.name, &f.from, &used) < 2)
            break;
        spec += used;
        f.onwards = *spec == '+';
        spec += f.onwards ? 1 : 0;
        unsigned long error = 0;
        if (*spec == ':' && std::sscanf(spec + 1, "%lu%n", &error, &used) == 1) {
            f.error = error;
            spec += 1 + used;
        }
        spec += *spec == ',' ? 1 : 0;
    }
    if (const char* added = std::getenv(hook_protocol::added_attributes_variable))
        state.added_attributes = std::strtoul(added, nullptr, 16);
    state.protected_dacl = std::getenv(hook_protocol::protected_dacl_variable) != nullptr;
    state.ntfs_streams = std::getenv(hook_protocol::ntfs_streams_variable) != nullptr;
    if (const char* event = std::getenv(hook_protocol::console_event_variable))
        std::snprintf(state.console_event, sizeof state.console_event, "%s", event);
    if (const char* move = std::getenv(hook_protocol::move_variable))
        std::snprintf(state.move, sizeof state.move, "%s", move);
    if (const char* end = std::getenv(hook_protocol::end_variable))
        std::sscanf(end, "%63[^:]:%d", state.end_name, &state.end_at);
    if (const char* event = std::getenv(hook_protocol::ctrl_event_variable))
        std::sscanf(event, "%63[^:]:%d:%lu", state.ctrl_event_name, &state.ctrl_event_at,
                    &state.ctrl_event);
    if (const char* pause = std::getenv(hook_protocol::pause_variable))
        std::sscanf(pause, "%63[^:]:%d:%lu", state.pause_name, &state.pause_at,
                    &state.pause_milliseconds);
}

// Points each KERNEL32 and ADVAPI32 entry of the executable's import table
// that has a wrapper at it, keeping the real address.
void patch_import_table()
{
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        const char* library = reinterpret_cast<const char*>(base + d->Name);
        if (lstrcmpiA(library, "KERNEL32.dll") != 0 && lstrcmpiA(library, "ADVAPI32.dll") != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(by_name->Name);
            for (hooked& h : table) {
                if (std::strcmp(h.name, name) != 0)
                    continue;
                DWORD protection = 0;
                VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function,
                               PAGE_READWRITE, &protection);
                h.real = reinterpret_cast<void*>(addresses->u1.Function);
                addresses->u1.Function = reinterpret_cast<ULONG_PTR>(h.wrapper);
                VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, protection,
                               &protection);
            }
        }
    }
}

const bool installed = [] {
    read_settings();
    patch_import_table();
    return true;
}();

} // namespace

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv)
{
    (void)installed;
    state.armed = true;
    const int status = __real_main(argc, argv);
    state.armed = false;
    return status;
}
