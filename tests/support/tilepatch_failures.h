#pragma once

// tilepatch's failure cases, one list that the native and the wine
// black-box tests both run: what lies at each input's name, and what the
// tool must say. Each case ends with the tool's failure status, no change
// to the folder and the level as it was.

#include <vector>

#include "files.h"

// What a case puts at one input's name, given the input's standard image.
using lay_input = void (*)(const fs::path& path, const bytes& image);

struct tilepatch_failure {
    const char* name;
    lay_input level;
    lay_input tiles;
    const char* message;                   // without its line end
    const char* windows_message = nullptr; // where Windows says otherwise
};

const std::vector<tilepatch_failure>& tilepatch_failures();

// Lays out `c` in `folder`, with the standard images as the inputs' content.
void lay_out(const tilepatch_failure& c, const fs::path& folder);
