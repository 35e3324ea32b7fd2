#pragma once

// The built tools that a test program runs: its build names them in
// TILEPATCH_PATH and ZEROFILL_PATH.

#include <string>

#include "tool_facts.h"

inline std::string built(const tool_facts& tool)
{
    return &tool == &tilepatch_facts ? TILEPATCH_PATH : ZEROFILL_PATH;
}
