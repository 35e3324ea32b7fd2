#pragma once

#include <cstddef>

// Every file the tools write is exactly this many raw bytes, and every file
// they read is used only up to this many.
constexpr std::size_t data_image_size = 4096;
