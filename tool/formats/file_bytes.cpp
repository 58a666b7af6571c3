// Header fields read from the file itself.
#include "tool/formats/file_bytes.h"

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kNoLimit / a) return kNoLimit;
  return a * b;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return b > kNoLimit - a ? kNoLimit : a + b; }

bool read_at(CheckedStream& input, long offset, void* bytes, std::size_t count) {
  return offset >= 0 && std::fseek(input.stream, offset, SEEK_SET) == 0 &&
         std::fread(bytes, 1, count, input.stream) == count;
}

std::uint32_t little_endian_16(const unsigned char* bytes) { return bytes[0] | bytes[1] << 8; }

std::uint32_t little_endian_32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
}

std::uint32_t big_endian_16(const unsigned char* bytes) { return bytes[0] << 8 | bytes[1]; }

std::uint32_t big_endian_32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}
