#include "standard_streams.h"

#include <cstdio>

namespace {

// The C streams, in text mode, give the console its "\r\n" line ends.
bool write_all(std::FILE* stream, const char* text)
{
    return std::fputs(text, stream) >= 0 && std::fflush(stream) == 0;
}

} // namespace

bool write_standard_output(const char* text) { return write_all(stdout, text); }

bool write_standard_error(const char* text) { return write_all(stderr, text); }
