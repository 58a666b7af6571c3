// Reads of a file through a list of segments, under the rule that input_view.h states.
#include "tool/input_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::size_t pread_fully(int fd, std::int64_t offset, unsigned char* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t part = pread(fd, bytes + got, count - got, off_t(offset + std::int64_t(got)));
    // A signal that arrives before any byte is read only costs another try. The end of the file
    // and every other error leave the loop, and the caller sees either one as a short count.
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += std::size_t(part);
  }
  return got;
}

// Since given_up_ stays set, later calls that add or check segments return at once and the view
// stays empty.
void InputView::give_up() {
  given_up_ = true;
  segments_.clear();
  starts_.clear();
  real_ends_.clear();
  own_reads_.clear();
  size_ = 0;
}

void InputView::add_file_range(std::int64_t file_at, std::int64_t length) {
  if (given_up_ || length <= 0) return;
  // The length is compared with what remains after file_at, because the sum file_at + length could
  // overflow.
  if (file_at < 0 || file_at > file_size_ || length > file_size_ - file_at) return give_up();
  ViewSegment segment;
  segment.file_at = file_at;
  segment.length = length;
  starts_.push_back(size_);
  size_ += length;
  // Taken after size_ has grown, so it is a view offset: in a 100-byte file, 8 own bytes and then
  // the range 20 to 100 give a real end at 88.
  if (file_at + length == file_size_) real_ends_.push_back(size_);
  segments_.push_back(std::move(segment));
}

void InputView::add_own_bytes(const std::string& bytes) {
  if (given_up_ || bytes.empty()) return;
  ViewSegment segment;
  segment.length = std::int64_t(bytes.size());
  segment.own = bytes;
  starts_.push_back(size_);
  size_ += segment.length;
  segments_.push_back(std::move(segment));
}

void InputView::keep_file_bytes(std::int64_t view_at, std::int64_t length) {
  if (given_up_ || length <= 0) return;
  if (view_at < 0 || view_at >= size_) return give_up();
  // Empty segments are never appended, so starts_ rises strictly from 0 and the index cannot fall
  // below 0. With starts 0, 8 and 88, offset 8 finds segment 1.
  const std::size_t index =
      std::size_t(std::upper_bound(starts_.begin(), starts_.end(), view_at) - starts_.begin()) - 1;
  const ViewSegment& segment = segments_[index];
  if (!segment.own.empty() || length > starts_[index] + segment.length - view_at) give_up();
}

void InputView::allow_own_read(std::int64_t view_at, std::int64_t length) {
  if (given_up_ || length <= 0) return;
  const auto read = std::make_pair(view_at, length);
  // Inserted in order because read_allowed searches this list by halves.
  own_reads_.insert(std::upper_bound(own_reads_.begin(), own_reads_.end(), read), read);
}

bool InputView::read_allowed(std::int64_t offset, std::size_t count) const {
  if (own_reads_.empty() || count == 0 || offset < 0 || offset >= size_) return true;
  // Offset and count must both match: part of a named read is still refused if it touches own
  // bytes.
  if (std::binary_search(own_reads_.begin(), own_reads_.end(),
                         std::make_pair(offset, std::int64_t(count)))) {
    return true;
  }
  // Clipped to the view's end by subtraction, so that a huge count cannot overflow.
  const std::int64_t end =
      size_ - offset < std::int64_t(count) ? size_ : offset + std::int64_t(count);
  std::size_t index =
      std::size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  for (; index < segments_.size() && starts_[index] < end; ++index) {
    if (!segments_[index].own.empty()) return false;
  }
  return true;
}

bool InputView::is_real_end(std::int64_t offset) const {
  return offset < size_ && std::binary_search(real_ends_.begin(), real_ends_.end(), offset);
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
    // Nonzero only in the first segment read; each later one is entered at its start.
    const std::int64_t within = offset + std::int64_t(got) - starts_[index];
    const std::size_t part =
        std::size_t(std::min<std::int64_t>(segment.length - within, std::int64_t(count - got)));
    if (segment.own.empty()) {
      const std::size_t read = pread_fully(fd, segment.file_at + within, bytes + got, part);
      got += read;
      if (read < part) break;  // the file holds less than the view says
      // With that same view plus 4 own bytes at its end, 20 bytes asked at 80 yield 8.
      if (segment.file_at + segment.length == file_size_) break;  // the file's real end
    } else {
      std::memcpy(bytes + got, segment.own.data() + within, part);
      got += part;
    }
    ++index;
  }
  return got;
}
