// hold_level.exe HOW FILE: a game holding its level FILE while a tool runs,
// in one of the ways a game may:
//   shared_read, shared_read_write: open for reading (and writing), sharing
//     reading, writing and deletion, as Rust's File::open and .NET's
//     FileShare.ReadWrite | FileShare.Delete do;
//   fopen: open for reading and writing, sharing both, not deletion, as
//     msvcrt's fopen does;
//   mapped: open for reading and writing, sharing both (not deletion), a
//     writable view of all of it mapped, the file handle kept;
//   view_read, view_write: a read-only (or writable) view mapped, and the
//     file and mapping handles closed, the view kept.
// It says "held" on standard output, and keeps its hold until its standard
// input ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

struct hold {
    const wchar_t* how;
    DWORD access;
    DWORD sharing;
    DWORD protection; // 0: no view
    DWORD view_access;
    bool closes_handles;
};

constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

const hold holds[] = {
    {L"shared_read", GENERIC_READ, all_sharing, 0, 0, false},
    {L"shared_read_write", read_write, all_sharing, 0, 0, false},
    {L"fopen", read_write, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, 0, false},
    {L"mapped", read_write, FILE_SHARE_READ | FILE_SHARE_WRITE, PAGE_READWRITE, FILE_MAP_WRITE,
     false},
    {L"view_read", GENERIC_READ, FILE_SHARE_READ, PAGE_READONLY, FILE_MAP_READ, true},
    {L"view_write", read_write, FILE_SHARE_READ | FILE_SHARE_WRITE, PAGE_READWRITE, FILE_MAP_WRITE,
     true},
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const hold* chosen = nullptr;
    for (const hold& h : holds)
        if (std::wcscmp(argv[1], h.how) == 0)
            chosen = &h;
    if (!chosen)
        return 2;
    HANDLE file = CreateFileW(argv[2], chosen->access, chosen->sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    HANDLE mapping = nullptr;
    void* view = nullptr;
    if (chosen->protection != 0) {
        mapping = CreateFileMappingW(file, nullptr, chosen->protection, 0, 0, nullptr);
        view = mapping ? MapViewOfFile(mapping, chosen->view_access, 0, 0, 0) : nullptr;
        if (!view)
            return 4;
    }
    if (chosen->closes_handles) {
        CloseHandle(mapping);
        CloseHandle(file);
        mapping = nullptr;
        file = INVALID_HANDLE_VALUE;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char line[16];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr) && got > 0) {
    }
    if (view)
        UnmapViewOfFile(view);
    if (mapping)
        CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return 0;
}
