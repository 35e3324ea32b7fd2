#pragma once

// Whether the tools under test are a generic POSIX build (the preset
// generic-posix: every Linux-only path turned off, as on another POSIX
// system), and so keep a generic system's promises rather than Linux's.
// The rows that differ hold both expectations and choose by this.
constexpr bool generic_posix_build = TILETOOLS_GENERIC_POSIX_BUILD;
