#include "temporary_file_win32.h"

namespace {

// Where the name in `path` starts, after its folder.
int name_start(const wchar_t* path)
{
    int start = 0;
    for (int i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/')
            start = i + 1;
    return start;
}

// Sets `temporary` to the name `file` would have as a temporary file in its
// folder: ".NAME." and eight hex digits of `tag`. Returns false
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

// The folder or the medium allows no new file.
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
}

temporary_creation create_temporary(temporary_file& temporary, const wchar_t* file,
                                    DWORD access, DWORD attributes,
                                    SECURITY_ATTRIBUTES* security)
{
    const DWORD seed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(file, seed + attempt * 7919u, temporary.name))
            return temporary_creation::not_creatable;
        temporary.file.handle =
            CreateFileW(temporary.name, access, 0, security, CREATE_NEW, attributes, nullptr);
        if (temporary.file.is_open()) {
            temporary.state = temporary_state::open;
            return temporary_creation::made;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return no_new_file_allowed(GetLastError()) ? temporary_creation::not_creatable
                                                : temporary_creation::failed;
}

bool close_temporary(temporary_file& temporary, bool ok)
{
    const bool closed = close_keeping_first_error(temporary.file, ok);
    temporary.state = temporary_state::closed;
    return closed;
}

bool move_temporary(temporary_file& temporary, const wchar_t* file, DWORD flags)
{
    if (!with_retries([&] { return MoveFileExW(temporary.name, file, flags) != 0; }))
        return false;
    temporary.state = temporary_state::moved;
    return true;
}

bool remove_temporary(temporary_file& temporary)
{
    if (temporary.state != temporary_state::open && temporary.state != temporary_state::closed)
        return true;
    const DWORD cause = GetLastError();
    if (temporary.file.is_open())
        close_temporary(temporary, false);
    const bool removed = with_retries([&] { return DeleteFileW(temporary.name) != 0; });
    if (removed)
        temporary.state = temporary_state::removed;
    SetLastError(cause);
    return removed;
}

void keep_temporary(temporary_file& temporary)
{
    temporary.state = temporary_state::kept;
}
