// Small helpers for reading a format's header fields from the file itself.
#ifndef BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H
#define BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H

#include <cstdint>
#include <cstdio>
#include <limits>

#include "tool/checked_io.h"

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// a * b, saturating at kNoLimit instead of wrapping.
std::uint64_t times(std::uint64_t a, std::uint64_t b);

// a + b, saturating at kNoLimit instead of wrapping.
std::uint64_t plus(std::uint64_t a, std::uint64_t b);

// Reads `count` bytes at `offset` of `input` into `bytes`. False when they are not all there.
bool read_at(CheckedStream& input, long offset, void* bytes, std::size_t count);

// Integers stored in the file's byte order.
std::uint32_t little_endian_16(const unsigned char* bytes);
std::uint32_t little_endian_32(const unsigned char* bytes);
std::uint32_t big_endian_16(const unsigned char* bytes);
std::uint32_t big_endian_32(const unsigned char* bytes);

#endif  // BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H
