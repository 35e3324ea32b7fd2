#include "temporary_file_win32.h"

namespace {

// The steps' lock, and the one temporary file that exists, for the console
// handler. Set up once, before the handler is first installed, and never
// taken down: the handler may hold the lock until the process ends.
CRITICAL_SECTION steps;
bool steps_ready = false;
const temporary_file* volatile live = nullptr;
// Set by the handler: the process ends once the step under way is over.
volatile LONG ending = 0;

void set_state(temporary_file& temporary, temporary_state state)
{
    temporary.state = state;
    const bool exists = state == temporary_state::open || state == temporary_state::closed;
    live = exists ? &temporary : nullptr;
}

// Runs on the thread Windows starts for the event. Once the main thread's
// step is over, it removes the temporary file that exists, and keeps the
// lock, so that the main thread takes no further step; returning FALSE
// lets Windows' own handler end the process.
BOOL WINAPI remove_temporary_and_end(DWORD)
{
    InterlockedExchange(&ending, 1);
    EnterCriticalSection(&steps);
    if (live)
        DeleteFileW(live->name);
    return FALSE;
}

// Where the name in `path` starts, after its directory.
int name_start(const wchar_t* path)
{
    int start = 0;
    for (int i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/')
            start = i + 1;
    return start;
}

// Sets `temporary` to the name `file` would have as a temporary file in its
// directory: ".NAME." and eight hex digits of `tag`. Returns false
// (ERROR_FILENAME_EXCED_RANGE) when it would not fit.
bool temporary_name(const wchar_t* file, DWORD tag, wchar_t (&temporary)[path_capacity])
{
    const int directory_length = name_start(file);
    int n = 0;
    auto put = [&](wchar_t c) {
        if (n < path_capacity - 1)
            temporary[n] = c;
        ++n;
    };
    for (int i = 0; i < directory_length; ++i)
        put(file[i]);
    put(L'.');
    for (const wchar_t* c = file + directory_length; *c != L'\0'; ++c)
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

// The directory or the medium allows no new file.
bool no_new_file_allowed(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
        || error == ERROR_SHARING_VIOLATION;
}

} // namespace

temporary_file::~temporary_file()
{
    if (state == temporary_state::open || state == temporary_state::closed)
        remove_temporary(*this);
    // The name goes with this object.
    const uninterrupted_step step;
    live = nullptr;
}

temporary_creation create_temporary(temporary_file& temporary, const wchar_t* file, DWORD access,
                                    DWORD attributes, SECURITY_ATTRIBUTES* security)
{
    const DWORD seed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(file, seed + attempt * 7919u, temporary.name))
            return temporary_creation::not_creatable;
        temporary.file.handle = CreateFileW(temporary.name, access | DELETE, FILE_SHARE_DELETE,
                                            security, CREATE_NEW, attributes, nullptr);
        if (temporary.file.is_open()) {
            set_state(temporary, temporary_state::open);
            return temporary_creation::made;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return no_new_file_allowed(GetLastError()) ? temporary_creation::not_creatable
                                               : temporary_creation::failed;
}

bool move_temporary(temporary_file& temporary, const wchar_t* file, DWORD flags)
{
    // One attempt is one step: between the retries' pauses, a console event
    // finds the temporary file still one, and removes it.
    const bool moved = with_retries([&] {
        const uninterrupted_step step;
        if (MoveFileExW(temporary.name, file, flags) == 0)
            return false;
        set_state(temporary, temporary_state::moved);
        return true;
    });
    // The moved file's handle: its content was flushed before the move.
    return moved && (!temporary.file.is_open() || close_keeping_first_error(temporary.file, true));
}

bool remove_temporary(temporary_file& temporary)
{
    if (temporary.state != temporary_state::open && temporary.state != temporary_state::closed)
        return true;
    const DWORD cause = GetLastError();
    const uninterrupted_step step;
    if (temporary.file.is_open()) {
        close_keeping_first_error(temporary.file, false);
        set_state(temporary, temporary_state::closed);
    }
    const bool removed = with_retries([&] { return DeleteFileW(temporary.name) != 0; });
    if (removed)
        set_state(temporary, temporary_state::removed);
    SetLastError(cause);
    return removed;
}

void keep_temporary(temporary_file& temporary)
{
    const uninterrupted_step step;
    if (temporary.file.is_open())
        close_keeping_first_error(temporary.file, false);
    set_state(temporary, temporary_state::kept);
}

uninterrupted_step::uninterrupted_step()
{
    if (steps_ready)
        EnterCriticalSection(&steps);
}

uninterrupted_step::~uninterrupted_step()
{
    if (!steps_ready)
        return;
    LeaveCriticalSection(&steps);
    // A console event came during the step: its handler ends the process
    // now, and the main thread goes no further.
    if (ending)
        Sleep(INFINITE);
}

replace_console_events::replace_console_events()
{
    if (!steps_ready) {
        InitializeCriticalSection(&steps);
        steps_ready = true;
    }
    installed_ = SetConsoleCtrlHandler(remove_temporary_and_end, TRUE) != 0;
}

replace_console_events::~replace_console_events()
{
    const DWORD cause = GetLastError();
    {
        // An event already under way ends the process before the handler goes.
        const uninterrupted_step step;
    }
    if (installed_)
        SetConsoleCtrlHandler(remove_temporary_and_end, FALSE);
    SetLastError(cause);
}
