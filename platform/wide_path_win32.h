#pragma once

#include <windows.h>

// Fixed buffers: the tools allocate nothing, and their paths are short.
constexpr int path_capacity = MAX_PATH;

// `path`, in the ANSI code page as the C runtime passes it, as the wide
// string the W calls take. False where it does not convert or fit.
inline bool widen(const char* path, wchar_t (&wide)[path_capacity])
{
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}
