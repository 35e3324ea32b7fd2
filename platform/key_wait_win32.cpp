#include "key_wait.h"

#include <conio.h>
#include <windows.h>

namespace {

// A key press that brings a character: the keystroke _kbhit counts.
bool is_keystroke(const INPUT_RECORD& event)
{
    return event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown
        && event.Event.KeyEvent.uChar.UnicodeChar != 0;
}

} // namespace

void wait_for_key()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode))
        return;

    for (;;) {
        if (_kbhit())
            return;
        INPUT_RECORD head;
        DWORD count = 0;
        if (!PeekConsoleInputW(input, &head, 1, &count))
            return;
        if (count == 0) {
            // Blocks until the console has an event; never spins.
            if (WaitForSingleObject(input, INFINITE) != WAIT_OBJECT_0)
                return;
            continue;
        }
        // A keystroke _kbhit has yet to count stays queued, unread.
        if (is_keystroke(head))
            return;
        // Releases, bare Shift or Ctrl, mouse and focus events would keep the
        // console handle signalled: drop them, one at a time from the head.
        if (!ReadConsoleInputW(input, &head, 1, &count))
            return;
    }
}
