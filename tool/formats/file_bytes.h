// Reading a format's header fields from the file itself, and the arithmetic on sizes that come
// from it.
#ifndef BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H
#define BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tool/checked_io.h"

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// a * b, saturating at kNoLimit instead of wrapping.
std::uint64_t times(std::uint64_t a, std::uint64_t b);

// a + b, saturating at kNoLimit instead of wrapping (sums of saturated sizes stay saturated).
std::uint64_t plus(std::uint64_t a, std::uint64_t b);

// The bytes of the file behind a CheckedStream, read at offsets with pread on its descriptor, as
// the decoders' reads are: no stdio, and nothing of the stream touched (its position, its
// read-ahead buffer, its flags, the count of visits to the end). Borrows the stream, which must
// stay open while the reader is used. A cursor, with a small buffer of its own, serves walks that
// read one byte after another; it moves only when the caller reads or seeks through it.
class FileBytes {
 public:
  // `size` is the file's size in bytes, as the caller measured it.
  FileBytes(const CheckedStream& input, std::uint64_t size);
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::uint64_t size() const { return size_; }

  // Reads `count` bytes at `offset` into `bytes`. False when they are not all there (a negative
  // offset included). Leaves the cursor where it was.
  bool read_at(std::int64_t offset, void* bytes, std::size_t count);

  // The cursor. `next_byte` returns the byte at the cursor and moves past it, or -1 at the end of
  // the file, where the cursor stays. `read` copies up to `count` bytes from the cursor, moves
  // past them and returns how many there were. `seek_to` and `skip` move it anywhere from the first
  // byte on, past the end too (where reads then find nothing): false, with the cursor unmoved, when
  // the target lies before the first byte.
  int next_byte() {
    const std::int64_t ahead = position_ - buffer_at_;
    if (ahead >= 0 && std::uint64_t(ahead) < buffered_) {
      ++position_;
      return buffer_[ahead];
    }
    return next_byte_after_refill();
  }
  std::size_t read(void* bytes, std::size_t count);
  bool seek_to(std::int64_t offset) {
    if (offset < 0) return false;
    position_ = offset;
    return true;
  }
  bool skip(std::int64_t bytes) {
    std::int64_t target;
    return !__builtin_add_overflow(position_, bytes, &target) && seek_to(target);
  }
  std::int64_t position() const { return position_; }

 private:
  // next_byte where the cursor lies outside the buffer: refills it from the cursor.
  int next_byte_after_refill();

  // Reads up to `count` bytes at `offset`, as many as are there.
  std::size_t read_file_at(std::int64_t offset, unsigned char* bytes, std::size_t count) const;

  static constexpr std::size_t kBufferBytes = 16 * 1024;
  int fd_;
  std::uint64_t size_;
  std::int64_t position_ = 0;
  std::int64_t buffer_at_ = 0;
  std::size_t buffered_ = 0;
  unsigned char buffer_[kBufferBytes];
};

// Integers stored in the file's byte order.
std::uint32_t little_endian_16(const unsigned char* bytes);
std::uint32_t little_endian_32(const unsigned char* bytes);
std::uint32_t big_endian_16(const unsigned char* bytes);
std::uint32_t big_endian_32(const unsigned char* bytes);

#endif  // BILEVELIZE_TOOL_FORMATS_FILE_BYTES_H
