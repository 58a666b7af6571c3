// Header fields read from the file itself.
#include "tool/formats/file_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tool/input_view.h"

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  // Dividing first keeps the test itself from wrapping: with a = 4, a b above kNoLimit / 4
  // saturates. A zero a skips the division and gives 0.
  if (a != 0 && b > kNoLimit / a) return kNoLimit;
  return a * b;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return b > kNoLimit - a ? kNoLimit : a + b; }

FileBytes::FileBytes(const CheckedStream& input, std::uint64_t size)
    : fd_(fileno(input.stream)), size_(size) {}

std::size_t FileBytes::read_file_at(std::int64_t offset, unsigned char* bytes,
                                    std::size_t count) const {
  return pread_fully(fd_, offset, bytes, count);
}

bool FileBytes::read_at(std::int64_t offset, void* bytes, std::size_t count) {
  return offset >= 0 && read_file_at(offset, static_cast<unsigned char*>(bytes), count) == count;
}

int FileBytes::next_byte_after_refill() {
  buffer_at_ = position_;
  buffered_ = read_file_at(position_, buffer_, kBufferBytes);
  // Nothing read leaves buffered_ at 0 and the cursor unmoved, so a later call tries the file
  // again.
  if (buffered_ == 0) return -1;
  return buffer_[position_++ - buffer_at_];
}

std::size_t FileBytes::read(void* bytes, std::size_t count) {
  unsigned char* into = static_cast<unsigned char*>(bytes);
  std::size_t got = 0;
  const std::int64_t ahead = position_ - buffer_at_;
  if (ahead >= 0 && std::uint64_t(ahead) < buffered_) {
    got = std::min(count, buffered_ - std::size_t(ahead));
    std::memcpy(into, buffer_ + ahead, got);
  }
  // What the buffer lacks goes straight into the caller's memory, leaving the buffer as it was:
  // with 10 bytes buffered ahead and a count of 100, 10 are copied and 90 read from the file.
  if (got < count) got += read_file_at(position_ + std::int64_t(got), into + got, count - got);
  position_ += std::int64_t(got);
  return got;
}

std::uint32_t little_endian_16(const unsigned char* bytes) { return bytes[0] | bytes[1] << 8; }

std::uint32_t little_endian_32(const unsigned char* bytes) {
  // Only the top byte needs the cast: 0x80 or more shifted by 24 exceeds a signed int, while the
  // lower shifts fit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
}

std::uint32_t big_endian_16(const unsigned char* bytes) { return bytes[0] << 8 | bytes[1]; }

std::uint32_t big_endian_32(const unsigned char* bytes) {
  // The unsigned first operand makes the whole OR unsigned.
  return std::uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}
