#pragma once

// How the Win32 fault suite (win32_fault_test.cpp) steers the hook in the
// tools' hooked copies (win32_fault_hook.cpp): through the environment.
//   TILETOOLS_HOOK_LOG=PATH   appends one line per call: its name and
//                             occurrence (for SetFileTime, also the creation
//                             time it sets, as a 64-bit number; for
//                             CreateFileW, its creation disposition and, in
//                             hex, its flags and attributes; for
//                             GetFileInformationByHandle, the attributes in
//                             hex and the creation time it found);
//   TILETOOLS_HOOK_FAIL=NAME:N[+][:ERROR][,NAME:N[+][:ERROR]...]
//                             the Nth call of NAME (and, with +, every later
//                             one) returns its failure value, with ERROR as
//                             the last error (a number; a default otherwise);
//   TILETOOLS_HOOK_END=NAME:N the process ends at the Nth call of NAME,
//                             before it is made, as a crash would end it, with
//                             exit code 77;
//   TILETOOLS_HOOK_CTRL_EVENT=NAME:N:EVENT
//                             at the Nth call of NAME, before it is made,
//                             the console event EVENT (0 Ctrl-C, 1
//                             Ctrl-Break, 2 a closed window) is delivered as
//                             Windows delivers it: the handler the tool set
//                             runs on a thread of its own (the call waits
//                             200 ms for it first), and where it returns
//                             FALSE the process ends with
//                             STATUS_CONTROL_C_EXIT; wine's consoles do not
//                             deliver these as Windows does;
//   TILETOOLS_HOOK_ADD_ATTRIBUTES=HEX
//                             GetFileInformationByHandle finds these
//                             attribute bits set as well: the ones that
//                             wine cannot store (not content indexed,
//                             pinned, offline, ...);
//   TILETOOLS_HOOK_CONSOLE_EVENT=focus|arrow|release|modifiers
//                             the first PeekConsoleInputW finds a focus event,
//                             an Up arrow key press (no character), or the
//                             release of Enter, at the head of the console's
//                             input, where it stays until ReadConsoleInputW
//                             reads it; a real console cannot be made to
//                             show these at will. With "modifiers", the
//                             first PeekConsoleInputW writes the key-downs of
//                             Shift, Ctrl, Alt, both Windows keys, Caps Lock,
//                             Num Lock and Scroll Lock into the console's
//                             real input (WriteConsoleInputW) before it
//                             looks.

//   TILETOOLS_HOOK_PROTECTED_DACL=1
//                             the first GetFileSecurityW (the old file's
//                             descriptor) shows its DACL protected from
//                             inheritance, which wine never reports;
//   TILETOOLS_HOOK_NTFS_STREAMS=1
//                             FindFirstStreamW and FindNextStreamW list the
//                             unnamed stream "::$DATA" and a named stream
//                             ":note:$DATA", as NTFS lists a downloaded file's;
//                             wine lists none.
//   TILETOOLS_HOOK_MOVE=drops_target_failing|drops_target_reporting_success
//                             every MoveFileExW deletes its destination and
//                             then fails (ERROR_IO_DEVICE), or reports success
//                             without moving anything, as a share's or a
//                             sync client's file system may.
//   TILETOOLS_HOOK_PAUSE=NAME:N:MS
//                             the Nth call of NAME waits MS milliseconds
//                             before it is made: time for another program
//                             to find and open what the tool has made.
// The log's CreateFileW lines also say whether the descriptor given protects
// its DACL, and mark a name that is a file's "::$DATA"; its SetFileSecurityW
// lines say which parts of a descriptor are set.

namespace hook_protocol {

constexpr char log_variable[] = "TILETOOLS_HOOK_LOG";
constexpr char fail_variable[] = "TILETOOLS_HOOK_FAIL";
constexpr char end_variable[] = "TILETOOLS_HOOK_END";
constexpr char added_attributes_variable[] = "TILETOOLS_HOOK_ADD_ATTRIBUTES";
constexpr char console_event_variable[] = "TILETOOLS_HOOK_CONSOLE_EVENT";
constexpr char protected_dacl_variable[] = "TILETOOLS_HOOK_PROTECTED_DACL";
constexpr char ntfs_streams_variable[] = "TILETOOLS_HOOK_NTFS_STREAMS";
constexpr char ctrl_event_variable[] = "TILETOOLS_HOOK_CTRL_EVENT";
constexpr char move_variable[] = "TILETOOLS_HOOK_MOVE";
constexpr char pause_variable[] = "TILETOOLS_HOOK_PAUSE";

// STATUS_CONTROL_C_EXIT, what a process that a console event ended exits
// with on Windows.
constexpr unsigned control_c_exit = 0xC000013A;

// What the process exits with when the hook ends it at a call.
constexpr unsigned ended_at_call = 77;

} // namespace hook_protocol
