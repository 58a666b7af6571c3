// Valid files that the library refuses over a form that carries nothing the tool uses, shown to
// the decoder as an equivalent file that it accepts: the view's reads, and each kind of file as
// its writers make it, byte by byte, giving the exact threshold and pixels of its stored values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/crafted_files.h"
#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/formats/format_rules.h"
#include "tool/input_view.h"
#include "tool/loader.h"
#include "tool/reporter.h"

namespace {

// ---- The view's reads.

// Bytes that differ from their neighbours, so that one read from the wrong place shows.
std::string numbered_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = char(i * 7 + 3);
  return bytes;
}

// A file of 40 numbered bytes, and a view of it that mixes ranges of it with bytes of its own:
// what the view holds is their concatenation.
class ViewOfAFile : public testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_.file("input"), file_);
    stream_ = std::fopen(folder_.file("input").c_str(), "rb");
    ASSERT_NE(stream_, nullptr);
    view_.add_own_bytes("AB");
    view_.add_file_range(10, 5);
    view_.add_file_range(30, 0);  // nothing
    view_.add_own_bytes("XYZ");
    view_.add_file_range(0, 3);
    view_.add_own_bytes("");  // nothing
    view_.add_file_range(35, 5);
    expected_ = "AB" + file_.substr(10, 5) + "XYZ" + file_.substr(0, 3) + file_.substr(35, 5);
  }
  void TearDown() override {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  std::string read_view(std::int64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    const std::size_t got =
        view_.read_at(fileno(stream_), offset, reinterpret_cast<unsigned char*>(&bytes[0]), count);
    return bytes.substr(0, got);
  }

  ScratchFolder folder_;
  const std::string file_ = numbered_bytes(40);
  std::FILE* stream_ = nullptr;
  InputView view_{40};
  std::string expected_;
};

TEST_F(ViewOfAFile, ReadsEveryRangeAcrossSegmentBoundaries) {
  ASSERT_EQ(view_.size(), std::int64_t(expected_.size()));
  EXPECT_EQ(view_.segments().size(), 5u);
  for (std::size_t offset = 0; offset <= expected_.size(); ++offset) {
    for (std::size_t count = 0; count <= expected_.size() + 2; ++count) {
      EXPECT_EQ(read_view(std::int64_t(offset), count), expected_.substr(offset, count))
          << offset << " + " << count;
    }
  }
  EXPECT_EQ(read_view(-1, 4), "");
  EXPECT_EQ(read_view(std::int64_t(expected_.size()) + 10, 4), "");
}

TEST_F(ViewOfAFile, EndsWhereTheFileHoldsLessThanARange) {
  InputView view(46);  // as measured before the file was cut to 40 bytes
  view.add_own_bytes("AB");
  view.add_file_range(36, 10);  // the file has 4 of these bytes
  view.add_own_bytes("XYZ");
  std::string bytes(20, '\0');
  const std::size_t got =
      view.read_at(fileno(stream_), 0, reinterpret_cast<unsigned char*>(&bytes[0]), 20);
  EXPECT_EQ(bytes.substr(0, got), "AB" + file_.substr(36, 4));
}

TEST_F(ViewOfAFile, IsWhatTheDecoderReadsSeeksInAndMeasures) {
  CheckedStream checked;
  checked.stream = stream_;
  checked.view = &view_;
  FreeImageIO io = checked_stream_io();
  ASSERT_EQ(io.seek_proc(&checked, 0, SEEK_END), 0);
  EXPECT_EQ(io.tell_proc(&checked), long(expected_.size()));
  ASSERT_EQ(io.seek_proc(&checked, 0, SEEK_SET), 0);
  std::string one_at_a_time;
  char byte;
  while (io.read_proc(&byte, 1, 1, &checked) == 1) one_at_a_time += byte;
  EXPECT_EQ(one_at_a_time, expected_);
  EXPECT_TRUE(checked.read_got_nothing);

  // A read across the end gets what is there, and says that it came short.
  ASSERT_TRUE(rewind_checked_stream(checked));
  ASSERT_EQ(io.seek_proc(&checked, -4, SEEK_END), 0);
  char last[8];
  EXPECT_EQ(io.read_proc(last, 1, 8, &checked), 4u);
  EXPECT_EQ(std::string(last, 4), expected_.substr(expected_.size() - 4));
  EXPECT_TRUE(checked.read_came_short);
}

// A view as the TIFF one is made: the header of its own, the rest of the file in place, then bytes
// of its own beyond the file's real end. A read that reaches that end stops there and comes up
// short, whether it is one read of the view or a decoder's read through the stream's read-ahead;
// a read that starts beyond it gets the view's own bytes.
TEST_F(ViewOfAFile, StopsEveryReadAtTheFilesRealEnd) {
  InputView view(40);
  view.add_own_bytes("HEAD");
  view.add_file_range(4, 36);
  view.add_own_bytes("COPY");
  ASSERT_EQ(view.size(), 44);
  EXPECT_TRUE(view.is_real_end(40));
  EXPECT_FALSE(view.is_real_end(36));
  std::string bytes(44, '\0');
  unsigned char* into = reinterpret_cast<unsigned char*>(&bytes[0]);
  EXPECT_EQ(view.read_at(fileno(stream_), 0, into, 44), 40u);
  EXPECT_EQ(bytes.substr(0, 40), "HEAD" + file_.substr(4));
  EXPECT_EQ(view.read_at(fileno(stream_), 38, into, 4), 2u);
  EXPECT_EQ(view.read_at(fileno(stream_), 40, into, 4), 4u);
  EXPECT_EQ(bytes.substr(0, 4), "COPY");

  CheckedStream checked;
  checked.stream = stream_;
  checked.view = &view;
  FreeImageIO io = checked_stream_io();
  char part[8];
  ASSERT_EQ(io.read_proc(part, 1, 2, &checked), 2u);  // fills the read-ahead up to the real end
  ASSERT_EQ(io.seek_proc(&checked, 36, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 1, 8, &checked), 4u);
  EXPECT_EQ(std::string(part, 4), file_.substr(36, 4));
  EXPECT_TRUE(checked.read_came_short);
  ASSERT_TRUE(rewind_checked_stream(checked));
  ASSERT_EQ(io.seek_proc(&checked, 39, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 2, 1, &checked), 0u);  // one item across the end: none
  EXPECT_TRUE(checked.read_came_short);
  ASSERT_TRUE(rewind_checked_stream(checked));
  ASSERT_EQ(io.seek_proc(&checked, 40, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 1, 4, &checked), 4u);
  EXPECT_EQ(std::string(part, 4), "COPY");
  EXPECT_FALSE(checked.read_came_short);
}

// A view that names the reads of its own bytes that the decoder makes (as the TIFF one names its
// header and directory) refuses every other read that takes any of them, whole, and says so:
// a read of them at another offset or length, one across into them from the file's bytes, one
// that the read-ahead already holds. Reads of the file's bytes alone go through.
TEST_F(ViewOfAFile, RefusesEveryReadOfItsOwnBytesButThoseItNames) {
  InputView view(40);
  view.add_own_bytes("HEAD");
  view.add_file_range(4, 36);
  view.add_own_bytes("COPY");
  view.allow_own_read(0, 4);
  view.allow_own_read(40, 2);
  view.allow_own_read(42, 2);
  const struct {
    std::int64_t at;
    std::size_t count;
    bool allowed;
  } reads[] = {{0, 4, true},   {40, 2, true},  {42, 2, true},  {4, 36, true},  {10, 3, true},
               {0, 2, false},  {2, 2, false},  {0, 8, false},  {40, 4, false}, {41, 2, false},
               {38, 4, false}, {36, 6, false}, {44, 0, true},  {3, 0, true}};
  for (const auto& read : reads) {
    EXPECT_EQ(view.read_allowed(read.at, read.count), read.allowed)
        << read.at << " + " << read.count;
  }

  CheckedStream checked;
  checked.stream = stream_;
  checked.view = &view;
  FreeImageIO io = checked_stream_io();
  char part[8];
  ASSERT_EQ(io.read_proc(part, 1, 4, &checked), 4u);  // the read-ahead now holds the copy too
  EXPECT_EQ(std::string(part, 4), "HEAD");
  EXPECT_EQ(io.read_proc(part, 1, 4, &checked), 4u);
  EXPECT_EQ(std::string(part, 4), file_.substr(4, 4));
  EXPECT_FALSE(checked.read_refused);
  ASSERT_EQ(io.seek_proc(&checked, 40, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 1, 2, &checked), 2u);
  EXPECT_EQ(std::string(part, 2), "CO");
  EXPECT_FALSE(checked.read_refused);
  ASSERT_EQ(io.seek_proc(&checked, 40, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 4, 1, &checked), 0u);  // the copy as a 4-byte tile
  EXPECT_TRUE(checked.read_refused);
  EXPECT_TRUE(checked.read_came_short);
  ASSERT_TRUE(rewind_checked_stream(checked));
  EXPECT_FALSE(checked.read_refused);
  ASSERT_EQ(io.seek_proc(&checked, 1, SEEK_SET), 0);
  EXPECT_EQ(io.read_proc(part, 1, 1, &checked), 0u);  // one byte of the header, read ahead
  EXPECT_TRUE(checked.read_refused);

  // A view that names none keeps only the rule of the file's real end.
  InputView open_view(40);
  open_view.add_own_bytes("HEAD");
  open_view.add_file_range(4, 36);
  EXPECT_TRUE(open_view.read_allowed(0, 8));
}

// Every way of breaking the rule gives the view up, and an empty view reads the file as it is.
TEST(ViewRule, GivesUpAViewThatWouldShowBytesThatAreNotTheFiles) {
  struct Case {
    const char* what;
    void (*build)(InputView& view);
    bool kept;
  };
  const Case cases[] = {
      {"file ranges inside the file, data inside one range, before and after own bytes",
       [](InputView& v) {
         v.add_own_bytes("HEAD");
         v.add_file_range(4, 36);
         v.add_own_bytes("COPY");
         v.keep_file_bytes(4, 36);
         v.keep_file_bytes(10, 0);  // nothing
       },
       true},
      {"a range past the file's end", [](InputView& v) { v.add_file_range(30, 11); }, false},
      {"a range before its start", [](InputView& v) { v.add_file_range(-1, 4); }, false},
      {"data over the own bytes before the file's",
       [](InputView& v) {
         v.add_own_bytes("HEAD");
         v.add_file_range(4, 36);
         v.keep_file_bytes(2, 8);
       },
       false},
      {"data that runs past the file's real end into own bytes",
       [](InputView& v) {
         v.add_own_bytes("HEAD");
         v.add_file_range(4, 36);
         v.add_own_bytes("COPY");
         v.keep_file_bytes(30, 12);
       },
       false},
      {"data that starts in own bytes past the file's real end",
       [](InputView& v) {
         v.add_file_range(0, 40);
         v.add_own_bytes("COPY");
         v.keep_file_bytes(41, 2);
       },
       false},
      {"data past the view's end",
       [](InputView& v) {
         v.add_file_range(0, 40);
         v.keep_file_bytes(38, 4);
       },
       false},
      {"data split between two ranges",
       [](InputView& v) {
         v.add_file_range(0, 10);
         v.add_file_range(12, 28);
         v.keep_file_bytes(8, 4);
       },
       false},
      {"a range added after the view was given up",
       [](InputView& v) {
         v.add_file_range(0, 50);
         v.add_file_range(0, 40);
         v.add_own_bytes("COPY");
       },
       false},
  };
  for (const Case& c : cases) {
    InputView view(40);
    c.build(view);
    EXPECT_EQ(!view.empty(), c.kept) << c.what;
    if (!c.kept) {
      EXPECT_EQ(view.size(), 0) << c.what;
    }
  }
}

// ---- Files of each kind, as their writers make them.

// 23 x 17 pixels (odd, so rows are padded, and not a whole number of tiles) of many values, with
// runs: the left third of each row holds one value.
GreyPicture test_picture() {
  return make_picture(23, 17, [](unsigned x, unsigned y) {
    return std::uint8_t(x < 8 ? y * 13 + 40 : (x * 29 + y * 53) % 256);
  });
}

// `picture` as the crafted files' writers take it.
CraftedPicture crafted(const GreyPicture& picture) {
  CraftedPicture crafted;
  crafted.width = picture.width, crafted.height = picture.height;
  crafted.rows.assign(picture.pixels.begin(), picture.pixels.end());
  return crafted;
}

// An 8-bit BMP of `picture` with an info header of `info_size` bytes (40, 108 or 124, with
// `profile` embedded as ImageMagick does, when not empty), run-length coded when `run_length`.
std::string bmp_file(const GreyPicture& picture, std::uint32_t info_size, bool run_length,
                     const std::string& profile = "") {
  BmpForm form;
  form.info_size = info_size;
  form.run_length = run_length;
  form.profile = profile;
  return crafted_bmp(crafted(picture), form);
}

// A small ICC profile's worth of bytes: a header naming its size and signature, then tags.
std::string icc_profile() {
  std::string profile = numbered_bytes(560);
  put_big_32(profile, 0, std::uint32_t(profile.size()));
  profile.replace(36, 4, "acsp");
  return profile;
}

// An 8-bit Sun raster of `picture` with a grey colour map of 256 entries, byte-encoded when
// `encoded`, as netpbm's pnmtorast writes by default.
std::string ras_file(const GreyPicture& picture, bool encoded) {
  return crafted_sun_raster(crafted(picture), encoded, 256);
}

// A tiled TIFF of `picture` in tiles of 16 x 16 without SamplesPerPixel, in the byte order
// `little`, a BigTIFF when `big_tiff`; `layout`, when not null, says where its parts lie.
std::string tiled_tiff_file(const GreyPicture& picture, bool little, bool big_tiff = false,
                            TiffLayout* layout = nullptr) {
  TiledTiffForm form;
  form.little_endian = little;
  form.big_tiff = big_tiff;
  return crafted_tiled_tiff(crafted(picture), form, layout);
}

// The little-endian tiled TIFF with the offset of tile `index` set to `offset`.
std::string tiled_tiff_with_tile_at(unsigned index, std::uint32_t offset) {
  TiffLayout layout;
  std::string file = tiled_tiff_file(test_picture(), true, false, &layout);
  put_little_32(file, layout.offsets_at + 4 * index, offset);
  return file;
}

// ---- Directories that libtiff reads another way than their first reading suggests: repeated
// tags (libtiff keeps the first), arrays shorter than the picture's tiles (padded with zeros) or
// longer (read as far as the tiles), strip arrays besides. The files are the little-endian tiled
// TIFF (or BigTIFF) of the test picture, 4 tiles, with their directory rewritten past their end.

// The little-endian entry of `tag`, `type`, `count` and `value` in a directory of `layout`.
std::string tiff_entry(const TiffLayout& layout, std::uint16_t tag, std::uint16_t type,
                       std::uint64_t count, std::uint64_t value) {
  std::string entry(layout.entry_bytes, '\0');
  const auto put = [&entry](std::size_t at, std::size_t size, std::uint64_t v) {
    for (std::size_t i = 0; i < size; ++i) entry[at + i] = char(v >> (8 * i));
  };
  put(0, 2, tag), put(2, 2, type), put(4, layout.word_bytes, count);
  put(4 + layout.word_bytes, layout.word_bytes, value);
  return entry;
}

// The tiled test file, its layout in `layout`, and its directory's entries, each as its bytes.
std::string tiled_file_and_entries(bool big_tiff, TiffLayout& layout,
                                   std::vector<std::string>& entries) {
  const std::string file = tiled_tiff_file(test_picture(), true, big_tiff, &layout);
  const std::size_t count = (layout.offsets_at - layout.word_bytes - layout.entries_at) /
                            layout.entry_bytes;
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back(file.substr(layout.entries_at + i * layout.entry_bytes, layout.entry_bytes));
  return file;
}

// The index in `entries` of the entry of `tag`.
std::size_t entry_index(const std::vector<std::string>& entries, std::uint16_t tag) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((unsigned char)entries[i][0] + 256u * (unsigned char)entries[i][1] == tag) return i;
  }
  return entries.size();
}

// `file` with `values` appended as an array of offsets (LONG, or LONG8 in a BigTIFF); returns
// where it starts.
std::uint64_t append_array(std::string& file, const TiffLayout& layout,
                           const std::vector<std::uint64_t>& values) {
  const std::uint64_t at = file.size();
  for (const std::uint64_t value : values)
    for (std::size_t i = 0; i < layout.word_bytes; ++i) file += char(value >> (8 * i));
  return at;
}

// The tile offsets of the test file, as written.
std::vector<std::uint64_t> tile_offsets(const TiffLayout& layout) {
  std::vector<std::uint64_t> offsets;
  for (unsigned t = 0; t < layout.tiles; ++t) offsets.push_back(layout.tiles_at + t * 256);
  return offsets;
}

// `file` with its first directory replaced by one of `entries`, placed past its end (at an even
// offset), the header pointing at it.
std::string with_directory(std::string file, const TiffLayout& layout,
                           const std::vector<std::string>& entries) {
  if (file.size() % 2 != 0) file += '\0';
  const std::uint64_t at = file.size();
  std::string count(layout.count_bytes, '\0');
  for (std::size_t i = 0; i < layout.count_bytes; ++i) count[i] = char(entries.size() >> (8 * i));
  file += count;
  for (const std::string& entry : entries) file += entry;
  file += std::string(layout.word_bytes, '\0');
  for (std::size_t i = 0; i < layout.word_bytes; ++i)
    file[layout.header_bytes - layout.word_bytes + i] = char(at >> (8 * i));
  return file;
}

// The test file with an entry of `tag` for `values` (an array appended to the file) added to its
// directory before the entry of `next_to` (`first`) or after it; `next_to` is `tag` when 0.
std::string with_repeated_array(bool big_tiff, std::uint16_t tag, bool first,
                                const std::vector<std::uint64_t>& values,
                                std::uint16_t next_to = 0) {
  TiffLayout layout;
  std::vector<std::string> entries;
  std::string file = tiled_file_and_entries(big_tiff, layout, entries);
  const std::uint64_t array_at = append_array(file, layout, values);
  const std::size_t index = entry_index(entries, next_to != 0 ? next_to : tag);
  entries.insert(entries.begin() + std::ptrdiff_t(index + (first ? 0 : 1)),
                 tiff_entry(layout, tag, big_tiff ? 16 : 4, values.size(), array_at));
  return with_directory(file, layout, entries);
}

// The test file whose TileOffsets entry, and its TileByteCounts one when `both`, count `count`
// values.
std::string with_array_counts(bool big_tiff, std::uint64_t count, bool both) {
  TiffLayout layout;
  std::vector<std::string> entries;
  const std::string file = tiled_file_and_entries(big_tiff, layout, entries);
  for (const std::uint16_t tag : {324, 325}) {
    if (tag == 325 && !both) break;
    std::string& entry = entries[entry_index(entries, tag)];
    for (std::size_t i = 0; i < layout.word_bytes; ++i) entry[4 + i] = char(count >> (8 * i));
  }
  return with_directory(file, layout, entries);
}

// The test file with a first TileOffsets entry whose last tile lies where the file ends: where
// the view's copy of the directory would begin.
std::string with_first_tile_offsets_ending_at_the_end(bool big_tiff) {
  TiffLayout layout;
  tiled_tiff_file(test_picture(), true, big_tiff, &layout);
  std::vector<std::uint64_t> offsets = tile_offsets(layout);
  const std::size_t size = with_repeated_array(big_tiff, 324, true, offsets).size();
  offsets.back() = size;
  return with_repeated_array(big_tiff, 324, true, offsets);
}

struct NormalisedFile {
  const char* file_name;
  std::string (*make)();
  // Bytes at the end of the file that the decoder never reads (an embedded colour profile).
  std::size_t unread_tail = 0;
};
void PrintTo(const NormalisedFile& file, std::ostream* out) { *out << file.file_name; }

const NormalisedFile kNormalisedFiles[] = {
    {"imagemagick-v5-profile.bmp",
     [] { return bmp_file(test_picture(), 124, false, icc_profile()); }, icc_profile().size()},
    {"imagemagick-v5.bmp", [] { return bmp_file(test_picture(), 124, false); }},
    {"imagemagick-v4.bmp", [] { return bmp_file(test_picture(), 108, false); }},
    {"graphicsmagick-rle8.bmp", [] { return bmp_file(test_picture(), 40, true); }},
    {"v5-rle8.bmp", [] { return bmp_file(test_picture(), 124, true, icc_profile()); },
     icc_profile().size()},
    {"netpbm-256-colours.ras", [] { return ras_file(test_picture(), true); }},
    {"graphicsmagick-256-colours.ras", [] { return ras_file(test_picture(), false); }},
    {"pil-tiled-little-endian.tif", [] { return tiled_tiff_file(test_picture(), true); }},
    {"tiled-big-endian.tif", [] { return tiled_tiff_file(test_picture(), false); }},
    {"tiffcp-8-tiled-little-endian.tif",
     [] { return tiled_tiff_file(test_picture(), true, true); }},
    {"tiled-big-endian-bigtiff.tif", [] { return tiled_tiff_file(test_picture(), false, true); }},
    // A tag's later entries, which libtiff ignores, are left out of the view's copy.
    {"tiled-second-tile-offsets-over-header.tif",
     [] { return with_repeated_array(false, 324, false, {0, 0, 0, 0}); }},
    {"tiled-second-tile-byte-counts-past-end.tif",
     [] { return with_repeated_array(false, 325, false, {1 << 20, 1 << 20, 1 << 20, 1 << 20}); }},
    {"bigtiff-second-tile-offsets-over-header.tif",
     [] { return with_repeated_array(true, 324, false, {0, 0, 0, 0}); }},
    // Arrays longer than the tiles: libtiff reads as many values as there are tiles, and the copy
    // counts exactly those.
    {"tiled-arrays-one-long.tif", [] { return with_array_counts(false, 5, true); }},
    {"bigtiff-arrays-one-long.tif", [] { return with_array_counts(true, 5, true); }},
    {"tiled-tile-offsets-two-long.tif", [] { return with_array_counts(false, 6, false); }},
};

class NormalisedKind : public testing::TestWithParam<NormalisedFile> {};

TEST_P(NormalisedKind, GetsTheExactThresholdAndPixelsOfItsStoredValues) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  const ToolRun run = run_tool({name}, folder.path());
  const GreyPicture picture = test_picture();
  const int threshold = reference_threshold(picture);
  ASSERT_GT(threshold, 0);
  EXPECT_EQ(run.out, "threshold=" + std::to_string(threshold) + "\n") << name;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.exit_status, 0) << name;
  const BilevelPicture result = read_bilevel_tiff(folder.file("filtered.tif"));
  ASSERT_TRUE(result.readable) << name;
  ASSERT_EQ(result.width, picture.width) << name;
  ASSERT_EQ(result.height, picture.height) << name;
  EXPECT_EQ(pixels_unlike(result, picture, threshold), 0u) << name;
}

// Cut anywhere past its header, each is refused as damaged, through the view as without it.
TEST_P(NormalisedKind, CutIsRefusedAsDamaged) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  const std::string whole = GetParam().make();
  for (const std::size_t kept : {std::size_t(60), whole.size() / 2, whole.size() - 700}) {
    write_file(folder.file(name), whole.substr(0, kept));
    expect_refused_as_damaged(run_tool({name}, folder.path()), folder, name,
                              name + " cut to " + std::to_string(kept));
  }
}

// Sends standard output to /dev/null while it lives: the loader prints a line for every file it
// refuses, and the library's frames come before.
class QuietOutput {
 public:
  QuietOutput() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
  }
  ~QuietOutput() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Cut at every byte, each file is refused, or, where the cut leaves every byte that the decoder
// reads (it skips an embedded colour profile), gives exactly the stored pixels: the loader in
// this process, on every length from nothing to all but the last byte. A cut into bytes that
// are read is refused even where they hold only a tile's padding, which the pixels do not show.
TEST_P(NormalisedKind, CutAtEveryByteIsRefusedOrGivesTheStoredPixels) {
  install_library_reporter();  // the decoders' damage messages are judged as in a run
  ScratchFolder folder;
  const std::string path = folder.file(GetParam().file_name);
  const std::string whole = GetParam().make();
  const GreyPicture picture = test_picture();
  std::vector<std::size_t> accepted, unlike;
  {
    QuietOutput quiet;
    for (std::size_t kept = 0; kept < whole.size(); ++kept) {
      write_file(path, whole.substr(0, kept));
      FIBITMAP* image = load_image(path.c_str(), 0);
      if (image == nullptr) continue;
      accepted.push_back(kept);
      bool same = FreeImage_GetBPP(image) == 8 && FreeImage_GetWidth(image) == picture.width &&
                  FreeImage_GetHeight(image) == picture.height;
      for (unsigned y = 0; same && y < picture.height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(image, int(picture.height - 1 - y));
        for (unsigned x = 0; same && x < picture.width; ++x) same = row[x] == picture.at(x, y);
      }
      if (!same) unlike.push_back(kept);
      FreeImage_Unload(image);
    }
  }
  EXPECT_TRUE(unlike.empty()) << unlike.size() << " cuts decoded to other pixels, the first "
                              << (unlike.empty() ? 0 : unlike[0]) << " bytes long";
  for (const std::size_t kept : accepted) {
    EXPECT_GE(kept, whole.size() - GetParam().unread_tail)
        << GetParam().file_name << " accepted, cut to " << kept << " of " << whole.size();
  }
}

// Files near those kinds that are not valid: no view makes them acceptable, and they are refused
// as damaged as before.
const NormalisedFile kStillRefusedFiles[] = {
    // The last row ends, then a run follows before the end of the bitmap.
    {"rle8-run-past-last-row.bmp",
     [] {
       std::string file = bmp_file(test_picture(), 40, true);
       return file.insert(file.size() - 2, "\x02\x07", 2);
     }},
    // The last end-of-line is followed by the end of the file, not by the end of the bitmap.
    {"rle8-no-end-of-bitmap.bmp",
     [] {
       const std::string file = bmp_file(test_picture(), 40, true);
       return file.substr(0, file.size() - 2);
     }},
    // A V5 header whose pixel data offset points inside the header.
    {"v5-pixels-inside-header.bmp",
     [] {
       std::string file = bmp_file(test_picture(), 124, false);
       put_little_32(file, 10, 100);
       return file;
     }},
    // A tiled TIFF whose tile offsets lie past the end of the file.
    {"tiled-tiles-past-end.tif",
     [] {
       std::string file = tiled_tiff_file(test_picture(), true);
       return file.substr(0, file.size() - 4 * 256);
     }},
    // Its last tile cut short, where the other tiles' padding leaves room for every pixel: the
    // view's copy of the directory must not stand in for the missing bytes.
    {"tiled-last-tile-cut.tif",
     [] {
       std::string file = tiled_tiff_file(test_picture(), true);
       return file.substr(0, file.size() - 100);
     }},
    {"bigtiff-tiled-last-tile-cut.tif",
     [] {
       std::string file = tiled_tiff_file(test_picture(), true, true);
       return file.substr(0, file.size() - 100);
     }},
    // The last tile placed just past the file's end, where the view holds its own bytes.
    // Repeated tags whose first entry, the one libtiff keeps, points a tile over the view's own
    // bytes: the header, or where its copy of the directory begins past the file's end.
    {"tiled-first-tile-offsets-over-header.tif",
     [] {
       TiffLayout layout;
       tiled_tiff_file(test_picture(), true, false, &layout);
       std::vector<std::uint64_t> offsets = tile_offsets(layout);
       offsets[0] = 0;
       return with_repeated_array(false, 324, true, offsets);
     }},
    {"tiled-first-tile-offsets-at-end.tif",
     [] { return with_first_tile_offsets_ending_at_the_end(false); }},
    {"bigtiff-first-tile-offsets-at-end.tif",
     [] { return with_first_tile_offsets_ending_at_the_end(true); }},
    // Arrays shorter than the tiles, which libtiff pads with offsets of 0, where the view's own
    // header would stand; or a picture that needs more tiles than the arrays hold.
    {"tiled-tile-offsets-empty.tif", [] { return with_array_counts(false, 0, false); }},
    {"tiled-tile-offsets-one-short.tif", [] { return with_array_counts(false, 3, false); }},
    {"bigtiff-tile-offsets-one-short.tif", [] { return with_array_counts(true, 3, false); }},
    {"tiled-arrays-one-short.tif", [] { return with_array_counts(false, 3, true); }},
    {"tiled-picture-needs-more-tiles.tif",
     [] {
       std::string file = tiled_tiff_file(test_picture(), true);
       put_little_16(file, 10 + 12 + 8, 17 + 16);  // ImageLength, the second entry
       return file;
     }},
    // Strip arrays besides the tile arrays, read by libtiff into the same place.
    {"tiled-strip-offsets-too.tif",
     [] {
       TiffLayout layout;
       tiled_tiff_file(test_picture(), true, false, &layout);
       return with_repeated_array(false, 273, true, tile_offsets(layout), 324);
     }},
    {"tiled-tile-past-end.tif",
     [] {
       const std::size_t size = tiled_tiff_file(test_picture(), true).size();
       return tiled_tiff_with_tile_at(3, std::uint32_t(size));
     }},
    // A tile over the header, and over the first directory's offset that the view rewrites.
    {"tiled-tile-over-header.tif", [] { return tiled_tiff_with_tile_at(3, 0); }},
    {"tiled-tile-over-directory-offset.tif", [] { return tiled_tiff_with_tile_at(0, 6); }},
};

class StillRefused : public testing::TestWithParam<NormalisedFile> {};

TEST_P(StillRefused, IsRefusedAsDamaged) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  expect_refused_as_damaged(run_tool({name}, folder.path()), folder, name);
}

// ---- Each format's segments, as its look gives them.

// A segment as a test expects it: `length` bytes of the file from `file_at`, or of the view's own
// (`own`, whose bytes, when `bytes` is not empty, must be those).
struct Piece {
  bool own;
  std::int64_t file_at;
  std::int64_t length;
  std::string bytes;
};
Piece file_piece(std::int64_t at, std::int64_t length) { return {false, at, length, ""}; }
Piece own_piece(std::int64_t length) { return {true, 0, length, ""}; }
Piece own_piece(const std::string& bytes) { return {true, 0, std::int64_t(bytes.size()), bytes}; }

// The copy of a tiled TIFF's directory that its view places at the end, and the header that points
// there: the directory with SamplesPerPixel = 1 between the entries of PhotometricInterpretation
// (262) and PlanarConfiguration (284), after a byte of padding where the file's size is odd.
std::vector<Piece> tiled_tiff_pieces(const std::string& file, const TiffLayout& layout,
                                     bool little) {
  const auto put = [little](std::string& bytes, std::size_t at, std::size_t size,
                            std::uint64_t value) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes[at + (little ? i : size - 1 - i)] = char(value >> (8 * i));
    }
  };
  const std::size_t size = file.size(), copy_at = size + size % 2, entries = 10;
  std::string header = file.substr(0, layout.header_bytes);
  put(header, layout.header_bytes - layout.word_bytes, layout.word_bytes, copy_at);
  std::string entry(layout.entry_bytes, '\0');
  put(entry, 0, 2, 277), put(entry, 2, 2, 3), put(entry, 4, layout.word_bytes, 1);
  put(entry, 4 + layout.word_bytes, 2, 1);
  std::string count(layout.count_bytes, '\0');
  put(count, 0, layout.count_bytes, entries + 1);
  const std::string copy = std::string(size % 2, '\0') + count +
                           file.substr(layout.entries_at, 5 * layout.entry_bytes) + entry +
                           file.substr(layout.entries_at + 5 * layout.entry_bytes,
                                       5 * layout.entry_bytes + layout.word_bytes);
  return {own_piece(header),
          file_piece(std::int64_t(layout.header_bytes), std::int64_t(size - layout.header_bytes)),
          own_piece(copy)};
}

struct SegmentCase {
  const char* file_name;
  FREE_IMAGE_FORMAT format;
  std::string file;
  std::vector<Piece> pieces;  // none: the file gets no view
};
void PrintTo(const SegmentCase& c, std::ostream* out) { *out << c.file_name; }

std::vector<SegmentCase> segment_cases() {
  const GreyPicture picture = test_picture();
  const std::string profile = icc_profile();
  std::vector<SegmentCase> cases;
  // A long BMP header becomes a 40-byte one; the palette and pixels follow it, moved whole.
  const struct {
    const char* name;
    std::uint32_t info_size;
    bool with_profile;
  } long_headers[] = {
      {"v4.bmp", 108, false}, {"v5.bmp", 124, false}, {"v5-profile.bmp", 124, true}};
  for (const auto& kind : long_headers) {
    const std::string file =
        bmp_file(picture, kind.info_size, false, kind.with_profile ? profile : "");
    const std::int64_t from = 14 + kind.info_size, size = std::int64_t(file.size());
    cases.push_back({kind.name, FIF_BMP, file, {own_piece(54), file_piece(from, size - from)}});
  }
  // The end-of-line code straight before the end of the bitmap is left out.
  {
    const std::string file = bmp_file(picture, 40, true);
    const std::int64_t size = std::int64_t(file.size()), end_of_line = size - 4;
    cases.push_back(
        {"rle8.bmp", FIF_BMP, file, {file_piece(0, end_of_line), file_piece(end_of_line + 2, 2)}});
  }
  {
    const std::string file = bmp_file(picture, 124, true, profile);
    const std::int64_t size = std::int64_t(file.size());
    const std::int64_t end_of_line = size - std::int64_t(profile.size()) - 4;
    cases.push_back({"v5-rle8-profile.bmp",
                     FIF_BMP,
                     file,
                     {own_piece(54), file_piece(138, end_of_line - 138),
                      file_piece(end_of_line + 2, size - end_of_line - 2)}});
  }
  // A Sun raster's map keeps the first 255 entries of each plane.
  for (const bool encoded : {false, true}) {
    const std::string file = ras_file(picture, encoded);
    cases.push_back({encoded ? "encoded.ras" : "raw.ras",
                     FIF_RAS,
                     file,
                     {own_piece(32), file_piece(32, 255), file_piece(288, 255),
                      file_piece(544, 255), file_piece(800, std::int64_t(file.size()) - 800)}});
  }
  // No view for a raster that ends inside its map, one byte short of the pixels.
  cases.push_back({"cut-in-map.ras", FIF_RAS, ras_file(picture, false).substr(0, 799), {}});
  // A tiled TIFF or BigTIFF, in either byte order, of an odd size too.
  for (const bool big_tiff : {false, true}) {
    for (const bool little : {true, false}) {
      for (const bool odd : {false, true}) {
        TiffLayout layout;
        std::string file = tiled_tiff_file(picture, little, big_tiff, &layout);
        if (odd) file += '\0';
        cases.push_back({big_tiff ? (little ? (odd ? "big-ii-odd.tif" : "big-ii.tif")
                                            : (odd ? "big-mm-odd.tif" : "big-mm.tif"))
                                  : (little ? (odd ? "ii-odd.tif" : "ii.tif")
                                            : (odd ? "mm-odd.tif" : "mm.tif")),
                         FIF_TIFF, file, tiled_tiff_pieces(file, layout, little)});
      }
    }
  }
  // No view where the file points at bytes that the view would not show as the file's own: a
  // tile over the header, over the rewritten offset of the first directory, across the file's end
  // or past it; a BitsPerSample value stored out of line past the end.
  cases.push_back({"tile-over-header.tif", FIF_TIFF, tiled_tiff_with_tile_at(1, 0), {}});
  cases.push_back({"tile-over-offset.tif", FIF_TIFF, tiled_tiff_with_tile_at(1, 7), {}});
  {
    const std::string file = tiled_tiff_file(picture, true);
    cases.push_back({"tile-across-end.tif", FIF_TIFF, file.substr(0, file.size() - 1), {}});
    cases.push_back({"tile-past-end.tif",
                     FIF_TIFF,
                     tiled_tiff_with_tile_at(2, std::uint32_t(file.size())),
                     {}});
    TiffLayout layout;
    std::string big = tiled_tiff_file(picture, true, true, &layout);
    // The BigTIFF's last tile offset, 8 bytes, moved past the end.
    for (int i = 0; i < 8; ++i) {
      big[layout.offsets_at + 8 * 3 + std::size_t(i)] = char((big.size() + 2) >> (8 * i));
    }
    cases.push_back({"big-tile-past-end.tif", FIF_TIFF, big, {}});
    std::string values_past_end = file;
    // BitsPerSample (the third entry) as 3 values out of line, past the end.
    put_little_32(values_past_end, 10 + 2 * 12 + 4, 3);
    put_little_32(values_past_end, 10 + 2 * 12 + 8, std::uint32_t(file.size() + 2));
    cases.push_back({"values-past-end.tif", FIF_TIFF, values_past_end, {}});
  }
  return cases;
}

class FormatSegments : public testing::TestWithParam<SegmentCase> {};

TEST_P(FormatSegments, AreTheFilesOwnBytesMovedWholeAndTheViewsBytesWhereTheyStand) {
  ScratchFolder folder;
  const SegmentCase& c = GetParam();
  write_file(folder.file("input"), c.file);
  CheckedStream checked;
  checked.stream = std::fopen(folder.file("input").c_str(), "rb");
  ASSERT_NE(checked.stream, nullptr);
  const FormatLook look = look_at_file(c.format, checked, c.file.size());
  std::fclose(checked.stream);
  const std::vector<ViewSegment>& segments = look.view.segments();
  ASSERT_EQ(segments.size(), c.pieces.size()) << c.file_name;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Piece& piece = c.pieces[i];
    EXPECT_EQ(!segments[i].own.empty(), piece.own) << c.file_name << " segment " << i;
    EXPECT_EQ(segments[i].length, piece.length) << c.file_name << " segment " << i;
    if (!piece.own) {
      EXPECT_EQ(segments[i].file_at, piece.file_at) << c.file_name << " segment " << i;
    }
    if (!piece.bytes.empty()) {
      EXPECT_EQ(segments[i].own, piece.bytes) << c.file_name << " segment " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatSegments, testing::ValuesIn(segment_cases()),
                         [](const testing::TestParamInfo<SegmentCase>& info) {
                           return test_name_of(info.param.file_name);
                         });

INSTANTIATE_TEST_SUITE_P(Formats, StillRefused, testing::ValuesIn(kStillRefusedFiles),
                         [](const testing::TestParamInfo<NormalisedFile>& info) {
                           return test_name_of(info.param.file_name);
                         });

INSTANTIATE_TEST_SUITE_P(Formats, NormalisedKind, testing::ValuesIn(kNormalisedFiles),
                         [](const testing::TestParamInfo<NormalisedFile>& info) {
                           return test_name_of(info.param.file_name);
                         });

}  // namespace
