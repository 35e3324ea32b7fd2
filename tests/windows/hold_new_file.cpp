// hold_new_file.exe MILLISECONDS [read|delete]: another program that opens
// every new file it finds in its folder as soon as it is there, as a
// cloud-sync client, a backup agent or a scanner does: without sharing its
// deletion, for MILLISECONDS each time, for reading (the default) or for
// deletion alone, as a sync client that will move the file does. It watches the names that start with a dot
// (the tools' temporary files), says "watching" on standard output once it
// starts, and, when its standard input ends, "seen N held M": how many
// times it found such a file, and how many times it could open it.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

volatile LONG input_ended = 0;

DWORD WINAPI wait_for_end_of_input(void*)
{
    char line[16];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr) && got > 0) {
    }
    InterlockedExchange(&input_ended, 1);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    const DWORD access = argc == 3 && std::wcscmp(argv[2], L"delete") == 0 ? DELETE : GENERIC_READ;
    DWORD id = 0;
    if (!CreateThread(nullptr, 0, wait_for_end_of_input, nullptr, 0, &id))
        return 3;
    std::printf("watching\n");
    std::fflush(stdout);
    unsigned seen = 0;
    unsigned held = 0;
    while (!input_ended) {
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileW(L".?*", &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (found.cFileName[0] != L'.' || std::wcscmp(found.cFileName, L"..") == 0)
                    continue;
                ++seen;
                const HANDLE file =
                    CreateFileW(found.cFileName, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (file == INVALID_HANDLE_VALUE)
                    continue;
                ++held;
                Sleep(hold);
                CloseHandle(file);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        Sleep(1);
    }
    std::printf("seen %u held %u\n", seen, held);
    return 0;
}
