#include "read_file.h"
#include "file_io_win32.h"

#include <windows.h>

namespace {

// Opens `path` for reading, shared for reading, writing and deletion, so
// that the tool's own handle stands in no other program's way.
HANDLE open_for_reading(const char* path)
{
    static wchar_t wide[path_capacity];
    if (!widen(path, wide))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads from the start of the open file `file` until `capacity` bytes or
// its end.
read_status read_up_to(HANDLE file, unsigned char* buffer, std::size_t capacity,
                       std::size_t& count)
{
    count = 0;
    while (count < capacity) {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(capacity - count);
        if (!ReadFile(file, buffer + count, wanted, &got, nullptr))
            return read_status::cannot_read;
        if (got == 0)
            break;
        count += got;
    }
    return read_status::done;
}

} // namespace

held_file::~held_file() { let_go(*this); }

void let_go(held_file& file)
{
    if (file.handle == nullptr)
        return;
    const DWORD cause = GetLastError();
    CloseHandle(static_cast<HANDLE>(file.handle));
    file.handle = nullptr;
    SetLastError(cause);
}

// A directory holds no FIFOs on Windows: `fifos` has nothing to refuse.
read_status read_first_bytes(const char* path, unsigned char* buffer, std::size_t capacity,
                             std::size_t& count, fifo)
{
    count = 0;
    const file_guard file{open_for_reading(path)};
    if (!file.is_open())
        return read_status::cannot_open;
    return read_up_to(file.handle, buffer, capacity, count);
}

read_status read_held_file(const char* path, held_file& file, unsigned char* buffer,
                           std::size_t capacity, std::size_t& count)
{
    count = 0;
    const HANDLE opened = open_for_reading(path);
    if (opened == INVALID_HANDLE_VALUE)
        return read_status::cannot_open;
    file.path = path;
    file.handle = opened;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened, &information))
        return read_status::cannot_read;
    file.identity = identity_of(information);
    return read_up_to(opened, buffer, capacity, count);
}
