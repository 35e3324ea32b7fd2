#pragma once

// Write a whole message to standard output or standard error and flush it,
// so that it is on the console before the next step: on POSIX through
// write(2) itself, on Windows through the C stream, which is then flushed.
// Return whether all of it was written. On Windows a "\n" becomes the
// console's "\r\n", as in any text-mode stream.
bool write_standard_output(const char* text);
bool write_standard_error(const char* text);
