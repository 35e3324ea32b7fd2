#pragma once

// The named streams of a file on NTFS (Zone.Identifier, which marks a
// download, and others), which the Windows replace copies from the old file
// to the new one.

// Copies each named stream of the file `from` to the file `to`. Returns
// false when one cannot be copied; a file system without streams, or a
// Windows without the calls to list them (before Vista), has none to copy.
bool copy_named_streams(const wchar_t* from, const wchar_t* to);
