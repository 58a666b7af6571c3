// The file read forward in large blocks, for walks that judge many coded bytes at once.
#ifndef BILEVELIZE_TOOL_FORMATS_BLOCK_READER_H
#define BILEVELIZE_TOOL_FORMATS_BLOCK_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/formats/file_bytes.h"

// The bytes of `file` from an offset on, held in a block of 256 KiB that moves forward as the
// walk does, so that a walk can look at many bytes in place. Borrows the file, whose cursor it
// moves (the cursor's place afterwards is unspecified).
class BlockReader {
 public:
  BlockReader(FileBytes& file, std::int64_t from);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Whether `count` bytes from the next one are in the block, read on from the file when they are
  // not; false only where the file ends first (available() then says how many are left). `count`
  // is at most 64 KiB.
  bool have(std::size_t count) { return held_ - next_ >= count || read_on(count); }
  // The next byte, and the bytes after it that the block holds.
  const unsigned char* next() const { return block_.data() + next_; }
  std::size_t available() const { return held_ - next_; }
  // Moves past `count` of the available bytes.
  void advance(std::size_t count) { next_ += count; }
  // The offset in the file of the next byte.
  std::int64_t position() const { return block_at_ + std::int64_t(next_); }

 private:
  bool read_on(std::size_t count);

  FileBytes& file_;
  std::vector<unsigned char> block_;
  std::int64_t block_at_;  // the file offset of the block's first byte
  std::size_t next_ = 0;   // the next byte, in the block
  std::size_t held_ = 0;   // the bytes in the block
  bool at_end_ = false;    // the file has no bytes past those held
};

#endif  // BILEVELIZE_TOOL_FORMATS_BLOCK_READER_H
