#pragma once

// The block recorder's log, as block_recorder.cpp writes it and the
// power-cut suite reads it: a sequence of records, each in the log before
// the request it records is answered.
//  - a write: 'W', the offset (8 bytes), the length (4 bytes), the bytes;
//  - a flush: 'F'.
// Numbers are in the machine's own byte order: both sides run on it.

#include <cstddef>
#include <cstdint>

namespace disk_log_format {

constexpr char write_kind = 'W';
constexpr char flush_kind = 'F';

constexpr std::size_t offset_at = 1; // after the kind
constexpr std::size_t length_at = offset_at + sizeof(std::uint64_t);
constexpr std::size_t write_header_size = length_at + sizeof(std::uint32_t);

} // namespace disk_log_format
