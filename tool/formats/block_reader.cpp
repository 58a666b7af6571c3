// The file read forward in large blocks.
#include "tool/formats/block_reader.h"

#include <cstring>

namespace {
constexpr std::size_t kBlockBytes = 256 * 1024;
}

BlockReader::BlockReader(FileBytes& file, std::int64_t from)
    : file_(file), block_(kBlockBytes), block_at_(from < 0 ? 0 : from) {
  at_end_ = from < 0;
}

// The bytes not yet walked move to the block's start, and the rest of it is read after them.
bool BlockReader::read_on(std::size_t count) {
  if (at_end_) return false;
  const std::size_t kept = held_ - next_;
  std::memmove(block_.data(), block_.data() + next_, kept);
  block_at_ += std::int64_t(next_);
  next_ = 0;
  held_ = kept;
  file_.seek_to(block_at_ + std::int64_t(kept));
  const std::size_t got = file_.read(block_.data() + kept, block_.size() - kept);
  held_ += got;
  at_end_ = got < block_.size() - kept;
  return held_ >= count;
}
