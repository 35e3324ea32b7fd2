#pragma once

// Waits until a key is pressed on the console or terminal that is standard
// input, without reading it: the keystroke stays in the input queue, and one
// typed before the call ends the wait at once. A single key does it, with no
// need for Enter. Returns at once when standard input is not a console or
// terminal, since no key could ever arrive. The wait blocks; it never spins.
//
// At a POSIX terminal the terminal's settings are changed for the wait and
// set back exactly before the call returns, also when an interrupt, quit,
// hang-up or termination signal ends the process during the wait (even a
// stopped or background one), and while a Ctrl-Z has suspended it (they
// apply again when it is continued). The settings are read and changed only
// while the process is in the terminal's foreground process group, and set
// back only while its own are still in effect. In the background it stops
// on SIGTTOU before it touches the terminal, as any terminal program does,
// and waits once brought to the foreground; where it never can be (an
// orphaned process group, SIGTTOU ignored or blocked) it returns at once.
void wait_for_key();
