#include "key_wait.h"

#include <conio.h>
#include <windows.h>

namespace {

// Any key press, with a character or without (arrows, function keys,
// Home): it ends the wait and is never read here.
bool is_key_press(const INPUT_RECORD& event)
{
    return event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown;
}

} // namespace

void wait_for_key()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode))
        return;
    // Any failing console call below ends the wait rather than spin or hang.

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
        // A key press stays queued, unread, whether or not _kbhit counts it.
        if (is_key_press(head))
            return;
        // Key releases, mouse, focus and size events would keep the console
        // handle signalled: drop them, one at a time from the head.
        if (!ReadConsoleInputW(input, &head, 1, &count))
            return;
    }
}
