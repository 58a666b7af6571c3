// The input as the decoder is shown it: a list of segments, each a range of the real file or a
// few bytes of the tool's own, that together make an equivalent file the library accepts.
//
// The view's one rule, kept here and nowhere else: the decoder sees no byte that the file lacks,
// and every byte that it reads as image data is the file's own, at the file's own offset or moved
// whole. So:
//  - a file range lies wholly inside the file as it was measured;
//  - a read that reaches the file's real end (the end of a range that ends where the file does)
//    stops there and comes up short, as it would on the file itself, even where the view has
//    bytes of its own beyond it;
//  - whatever the file points at as data (a tile, a strip, the rows, a value stored out of line)
//    lies, in the view, inside one file range: never over the tool's own bytes, never past the
//    file's end, never split;
//  - where the view says which reads of its own bytes the decoder makes (a header, a directory
//    it wrote), any other read of them, whatever the library meant to read, is refused.
// A view that cannot keep the rule is given up and left empty, and the decoder reads the file as
// it is: the library then judges it.
#ifndef BILEVELIZE_TOOL_INPUT_VIEW_H
#define BILEVELIZE_TOOL_INPUT_VIEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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
  // An empty view: the file is read as it is.
  InputView() = default;
  // A view, still without segments, of a file of `file_size` bytes (as the caller measured it).
  explicit InputView(std::int64_t file_size) : file_size_(file_size) {}

  // Appends `length` bytes of the file from `file_at`; nothing when `length` is not positive.
  // Gives the view up when the range does not lie wholly inside the file.
  void add_file_range(std::int64_t file_at, std::int64_t length);
  // Appends `bytes` of the tool's own; nothing when empty.
  void add_own_bytes(const std::string& bytes);
  // Says that the decoder reads the `length` bytes of the view from `view_at`, which hold bytes of
  // the tool's own, in one read, as the structure that the view wrote (its header, a directory):
  // once any such read is named, no other read of the view's own bytes is allowed (read_allowed).
  // Nothing when `length` is not positive.
  void allow_own_read(std::int64_t view_at, std::int64_t length);
  // Says that the decoder reads the `length` bytes of the view from `view_at` as data that the
  // file points at: gives the view up unless they lie inside one file range of the segments
  // appended so far (later ones cannot change them). Nothing when `length` is not positive.
  void keep_file_bytes(std::int64_t view_at, std::int64_t length);

  // True when the view has no segments, or was given up: the file is read as it is.
  bool empty() const { return segments_.empty(); }
  // The view's size in bytes: the sum of its segments.
  std::int64_t size() const { return size_; }
  // The segments, in the order in which the view holds them.
  const std::vector<ViewSegment>& segments() const { return segments_; }

  // False when a read of `count` bytes from `offset` would take some of the view's own bytes and
  // is not one of the reads named by allow_own_read, where any are named; true otherwise.
  bool read_allowed(std::int64_t offset, std::size_t count) const;

  // True when `offset` in the view is where the file's real bytes end and the view's own go on:
  // a read may end there but not go through.
  bool is_real_end(std::int64_t offset) const;

  // Reads up to `count` bytes of the view at `offset` into `bytes`, taking file ranges from the
  // descriptor `fd` with pread, and returns how many there were: fewer at the view's end or at
  // the file's real end (is_real_end), where the file holds less of a range than the view says
  // (a file cut since it was looked at), or on a read error. A negative offset reads nothing.
  std::size_t read_at(int fd, std::int64_t offset, unsigned char* bytes, std::size_t count) const;

 private:
  // Forgets every segment, for good: the rule cannot be kept.
  void give_up();

  std::int64_t file_size_ = 0;
  bool given_up_ = false;
  std::vector<ViewSegment> segments_;
  std::vector<std::int64_t> starts_;     // where each segment begins in the view
  std::vector<std::int64_t> real_ends_;  // where a range that ends with the file ends in the view
  std::vector<std::pair<std::int64_t, std::int64_t>> own_reads_;  // (view_at, length), sorted
  std::int64_t size_ = 0;
};

#endif  // BILEVELIZE_TOOL_INPUT_VIEW_H
