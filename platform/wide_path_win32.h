#pragma once

#include <windows.h>

#include "file_identity.h"

// Room for any path the W calls take: a "\\?\" path of up to 32,767
// characters, past MAX_PATH, as a long game folder's final path and the
// names built from it (a temporary file's, a stream's) can be. Buffers of
// this size are static storage: the tools allocate nothing.
constexpr int path_capacity = 32768;

// `path`, in the ANSI code page as the C runtime passes it, as the wide
// string the W calls take. False where it does not convert or fit.
inline bool widen(const char* path, wchar_t (&wide)[path_capacity])
{
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// Which file `information` describes: its volume and its file index there.
inline file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& information)
{
    file_identity identity;
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32)
        | information.nFileIndexLow;
    identity.known = true;
    return identity;
}
