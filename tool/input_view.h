// The input as the decoder is shown it: a list of segments, each a range of the real file or a
// few bytes of the tool's own, that together make an equivalent file the library accepts.
#ifndef BILEVELIZE_TOOL_INPUT_VIEW_H
#define BILEVELIZE_TOOL_INPUT_VIEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads up to `count` bytes of the file `fd` at `offset` into `bytes` with pread, as many as are
// there, and returns how many: fewer at the end of the file or on a read error.
std::size_t pread_fully(int fd, std::int64_t offset, unsigned char* bytes, std::size_t count);

// One piece of the view: `length` bytes of the file from `file_at`, or, when `own` is not empty,
// the bytes of `own` (and `length` is their count).
struct ViewSegment {
  std::int64_t file_at = 0;
  std::int64_t length = 0;
  std::string own;
};

// A view of a file, its segments in order. A file that needs no change gets an empty view, and
// is then read as it is, never through one.
class InputView {
 public:
  // Appends `length` bytes of the file from `file_at`; nothing when `length` is not positive.
  void add_file_range(std::int64_t file_at, std::int64_t length);
  // Appends `bytes` of the tool's own; nothing when empty.
  void add_own_bytes(const std::string& bytes);

  // True when the view has no segments: the file is read as it is.
  bool empty() const { return segments_.empty(); }
  // The view's size in bytes: the sum of its segments.
  std::int64_t size() const { return size_; }
  // The segments, in the order in which the view holds them.
  const std::vector<ViewSegment>& segments() const { return segments_; }

  // Reads up to `count` bytes of the view at `offset` into `bytes`, taking file ranges from the
  // descriptor `fd` with pread, and returns how many there were: fewer at the view's end, or
  // where the file holds less of a range than the view says (a file cut since it was looked at),
  // or on a read error. A negative offset reads nothing.
  std::size_t read_at(int fd, std::int64_t offset, unsigned char* bytes, std::size_t count) const;

 private:
  std::vector<ViewSegment> segments_;
  std::vector<std::int64_t> starts_;  // where each segment begins in the view
  std::int64_t size_ = 0;
};

#endif  // BILEVELIZE_TOOL_INPUT_VIEW_H
