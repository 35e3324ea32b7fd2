#include "key_wait.h"

#include <conio.h>
#include <windows.h>

namespace {

// A key that only changes what other keys mean, or a lock: pressed alone,
// it is no key press to _kbhit or to `pause`. The Ctrl of Ctrl-C and the
// Alt of Alt-Tab must not close a window before it is read.
bool is_modifier(WORD key)
{
    switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

// A key press that gives a character, or an arrow, function or other
// extended key, as _kbhit counts them: it ends the wait and is never read
// here.
bool is_key_press(const INPUT_RECORD& event)
{
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    return event.EventType == KEY_EVENT && key.bKeyDown
        && (key.uChar.UnicodeChar != 0 || !is_modifier(key.wVirtualKeyCode));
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
        // Lone modifiers, key releases, mouse, focus and size events would
        // keep the console handle signalled: drop them, one at a time from
        // the head.
        if (!ReadConsoleInputW(input, &head, 1, &count))
            return;
    }
}
