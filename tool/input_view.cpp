// Reads of a file through a list of segments.
#include "tool/input_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::size_t pread_fully(int fd, std::int64_t offset, unsigned char* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t part = pread(fd, bytes + got, count - got, off_t(offset + std::int64_t(got)));
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += std::size_t(part);
  }
  return got;
}

void InputView::add_file_range(std::int64_t file_at, std::int64_t length) {
  if (length <= 0) return;
  ViewSegment segment;
  segment.file_at = file_at;
  segment.length = length;
  starts_.push_back(size_);
  size_ += length;
  segments_.push_back(std::move(segment));
}

void InputView::add_own_bytes(const std::string& bytes) {
  if (bytes.empty()) return;
  ViewSegment segment;
  segment.length = std::int64_t(bytes.size());
  segment.own = bytes;
  starts_.push_back(size_);
  size_ += segment.length;
  segments_.push_back(std::move(segment));
}

std::size_t InputView::read_at(int fd, std::int64_t offset, unsigned char* bytes,
                               std::size_t count) const {
  if (offset < 0 || offset >= size_) return 0;
  // The last segment that begins at or before `offset`.
  std::size_t index =
      std::size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  std::size_t got = 0;
  while (got < count && index < segments_.size()) {
    const ViewSegment& segment = segments_[index];
    const std::int64_t within = offset + std::int64_t(got) - starts_[index];
    const std::size_t part =
        std::size_t(std::min<std::int64_t>(segment.length - within, std::int64_t(count - got)));
    if (segment.own.empty()) {
      const std::size_t read = pread_fully(fd, segment.file_at + within, bytes + got, part);
      got += read;
      if (read < part) break;  // the file holds less than the view says
    } else {
      std::memcpy(bytes + got, segment.own.data() + within, part);
      got += part;
    }
    ++index;
  }
  return got;
}
