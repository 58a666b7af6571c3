// Valid files that the library refuses over a form that carries nothing the tool uses, shown to
// the decoder as an equivalent file that it accepts: the view's reads, and each kind of file as
// its writers make it, byte by byte, giving the exact threshold and pixels of its stored values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/input_view.h"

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
  InputView view_;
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
  InputView view;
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

// ---- Files of each kind, as their writers make them.

// 23 x 17 pixels (odd, so rows are padded, and not a whole number of tiles) of many values, with
// runs: the left third of each row holds one value.
GreyPicture test_picture() {
  return make_picture(23, 17, [](unsigned x, unsigned y) {
    return std::uint8_t(x < 8 ? y * 13 + 40 : (x * 29 + y * 53) % 256);
  });
}

// A picture's rows from the bottom, as BMP stores them.
std::vector<std::string> bottom_up_rows(const GreyPicture& picture) {
  std::vector<std::string> rows;
  for (unsigned y = picture.height; y-- > 0;) {
    rows.emplace_back(picture.pixels.begin() + std::size_t(y) * picture.width,
                      picture.pixels.begin() + std::size_t(y + 1) * picture.width);
  }
  return rows;
}

// 8-bit run-length codes of one row: runs of 3 or more equal bytes as runs, the rest as literal
// stretches (padded to an even count) or, below 3 bytes, as runs of 1 and 2.
std::string run_length_row(const std::string& row) {
  std::string codes;
  std::size_t at = 0;
  while (at < row.size()) {
    std::size_t run = 1;
    while (at + run < row.size() && run < 255 && row[at + run] == row[at]) ++run;
    if (run >= 3) {
      codes += {char(run), row[at]};
      at += run;
      continue;
    }
    std::size_t literal = 0;  // up to the next run of 3
    while (at + literal < row.size() && literal < 255 &&
           !(at + literal + 2 < row.size() && row[at + literal] == row[at + literal + 1] &&
             row[at + literal] == row[at + literal + 2])) {
      ++literal;
    }
    if (literal < 3) {
      for (std::size_t i = 0; i < literal; ++i) codes += {'\x01', row[at + i]};
    } else {
      codes += {'\0', char(literal)};
      codes += row.substr(at, literal);
      if (literal % 2 != 0) codes += '\0';
    }
    at += literal;
  }
  return codes;
}

// An 8-bit BMP of `picture` with a grey palette of 256 entries and an info header of
// `info_size` bytes: 40 (BMP3), 108 (V4) or 124 (V5, with `profile` embedded after the pixels as
// ImageMagick does, when not empty). Run-length coded when `run_length`, every row ending with
// an end-of-line code, the last one too, then the end-of-bitmap code, as GraphicsMagick and
// ImageMagick's BMP3 write it.
std::string bmp_file(const GreyPicture& picture, std::uint32_t info_size, bool run_length,
                     const std::string& profile = "") {
  std::string pixels;
  for (const std::string& row : bottom_up_rows(picture)) {
    if (run_length) {
      pixels += run_length_row(row) + std::string("\0\0", 2);
    } else {
      pixels += row + std::string((4 - row.size() % 4) % 4, '\0');
    }
  }
  if (run_length) pixels += std::string("\0\1", 2);
  std::string palette;
  for (unsigned i = 0; i < 256; ++i) palette += {char(i), char(i), char(i), '\0'};
  const std::uint32_t pixels_at = 14 + info_size + std::uint32_t(palette.size());
  std::string header(14 + info_size, '\0');
  header[0] = 'B', header[1] = 'M';
  put_little_32(header, 2, pixels_at + std::uint32_t(pixels.size() + profile.size()));
  put_little_32(header, 10, pixels_at);
  put_little_32(header, 14, info_size);
  put_little_32(header, 18, picture.width), put_little_32(header, 22, picture.height);
  put_little_16(header, 26, 1), put_little_16(header, 28, 8);
  put_little_32(header, 30, run_length ? 1 : 0);
  put_little_32(header, 34, std::uint32_t(pixels.size()));
  put_little_32(header, 38, 2835), put_little_32(header, 42, 2835);  // 72 dpi
  put_little_32(header, 46, 256), put_little_32(header, 50, 256);
  if (info_size >= 108) {
    // Colour masks, as ImageMagick fills them whatever the depth, and the colour space.
    put_little_32(header, 54, 0x00FF0000), put_little_32(header, 58, 0x0000FF00);
    put_little_32(header, 62, 0x000000FF), put_little_32(header, 66, 0xFF000000);
    put_little_32(header, 70, profile.empty() ? 0x73524742 : 0x4D424544);  // 'sRGB', 'MBED'
  }
  if (info_size >= 124) {
    put_little_32(header, 14 + 108, 4);  // rendering intent: perceptual
    if (!profile.empty()) {
      // The profile's offset counts from the info header.
      put_little_32(header, 14 + 112, pixels_at - 14 + std::uint32_t(pixels.size()));
      put_little_32(header, 14 + 116, std::uint32_t(profile.size()));
    }
  }
  return header + palette + pixels + profile;
}

// A small ICC profile's worth of bytes: a header naming its size and signature, then tags.
std::string icc_profile() {
  std::string profile = numbered_bytes(560);
  put_big_32(profile, 0, std::uint32_t(profile.size()));
  profile.replace(36, 4, "acsp");
  return profile;
}

// An 8-bit Sun raster of `picture` with a grey colour map of 256 entries (768 bytes, red plane,
// green plane, blue plane), rows padded to 16 bits; byte-encoded when `encoded` (0x80, a count
// n, a value: n + 1 copies; 0x80 0x00: one 0x80), as netpbm's pnmtorast writes by default.
std::string ras_file(const GreyPicture& picture, bool encoded) {
  std::string rows;
  for (unsigned y = 0; y < picture.height; ++y) {
    rows.append(picture.pixels.begin() + std::size_t(y) * picture.width,
                picture.pixels.begin() + std::size_t(y + 1) * picture.width);
    if (picture.width % 2 != 0) rows += '\0';
  }
  std::string data;
  if (!encoded) {
    data = rows;
  } else {
    for (std::size_t at = 0; at < rows.size();) {
      std::size_t run = 1;
      while (at + run < rows.size() && run < 256 && rows[at + run] == rows[at]) ++run;
      if (run >= 3 || rows[at] == '\x80') {
        if (run == 1) {
          data += std::string("\x80\0", 2);
        } else {
          data += {'\x80', char(run - 1), rows[at]};
        }
        at += run;
      } else {
        data += rows[at++];
      }
    }
  }
  std::string map;
  for (int plane = 0; plane < 3; ++plane) {
    for (unsigned i = 0; i < 256; ++i) map += char(i);
  }
  std::string header(32, '\0');
  put_big_32(header, 0, 0x59A66A95);
  put_big_32(header, 4, picture.width), put_big_32(header, 8, picture.height);
  put_big_32(header, 12, 8);
  put_big_32(header, 16, std::uint32_t(data.size()));
  put_big_32(header, 20, encoded ? 2 : 1);
  put_big_32(header, 24, 1);  // an RGB map
  put_big_32(header, 28, std::uint32_t(map.size()));
  return header + map + data;
}

// A tiled 8-bit grey TIFF of `picture` in tiles of 16 x 16 without a SamplesPerPixel entry, as
// PIL writes it and `tiffcp -t` keeps it, uncompressed, in the byte order `little`. Its directory
// comes after the header, its tile offsets and counts after the directory, then the tiles.
std::string tiled_tiff_file(const GreyPicture& picture, bool little) {
  const unsigned tile = 16;
  const unsigned across = (picture.width + tile - 1) / tile;
  const unsigned down = (picture.height + tile - 1) / tile;
  const unsigned tiles = across * down;
  const auto put_16 = little ? put_little_16 : put_big_16;
  const auto put_32 = little ? put_little_32 : put_big_32;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  std::vector<Entry> entries = {{256, 3, 1, picture.width},
                                {257, 3, 1, picture.height},
                                {258, 3, 1, 8},
                                {259, 3, 1, 1},
                                {262, 3, 1, 1},
                                {284, 3, 1, 1},
                                {322, 3, 1, tile},
                                {323, 3, 1, tile},
                                {324, 4, tiles, 0},
                                {325, 4, tiles, 0}};
  const std::uint32_t offsets_at = 8 + 2 + 12 * std::uint32_t(entries.size()) + 4;
  const std::uint32_t counts_at = offsets_at + 4 * tiles, tiles_at = counts_at + 4 * tiles;
  entries[8].value = offsets_at, entries[9].value = counts_at;
  std::string file(tiles_at, '\0');
  file[0] = file[1] = little ? 'I' : 'M';
  put_16(file, 2, 42), put_32(file, 4, 8);
  put_16(file, 8, std::uint32_t(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 10 + 12 * i;
    put_16(file, at, entries[i].tag), put_16(file, at + 2, entries[i].type);
    put_32(file, at + 4, entries[i].count);
    if (entries[i].type == 3) {
      put_16(file, at + 8, entries[i].value);
    } else {
      put_32(file, at + 8, entries[i].value);
    }
  }
  for (unsigned t = 0; t < tiles; ++t) {
    put_32(file, offsets_at + 4 * t, tiles_at + t * tile * tile);
    put_32(file, counts_at + 4 * t, tile * tile);
    for (unsigned y = 0; y < tile; ++y) {
      for (unsigned x = 0; x < tile; ++x) {
        const unsigned px = (t % across) * tile + x, py = (t / across) * tile + y;
        file += char(px < picture.width && py < picture.height ? picture.at(px, py) : 0);
      }
    }
  }
  return file;
}

struct NormalisedFile {
  const char* file_name;
  std::string (*make)();
};
void PrintTo(const NormalisedFile& file, std::ostream* out) { *out << file.file_name; }

const NormalisedFile kNormalisedFiles[] = {
    {"imagemagick-v5-profile.bmp",
     [] { return bmp_file(test_picture(), 124, false, icc_profile()); }},
    {"imagemagick-v5.bmp", [] { return bmp_file(test_picture(), 124, false); }},
    {"imagemagick-v4.bmp", [] { return bmp_file(test_picture(), 108, false); }},
    {"graphicsmagick-rle8.bmp", [] { return bmp_file(test_picture(), 40, true); }},
    {"v5-rle8.bmp", [] { return bmp_file(test_picture(), 124, true, icc_profile()); }},
    {"netpbm-256-colours.ras", [] { return ras_file(test_picture(), true); }},
    {"graphicsmagick-256-colours.ras", [] { return ras_file(test_picture(), false); }},
    {"pil-tiled-little-endian.tif", [] { return tiled_tiff_file(test_picture(), true); }},
    {"tiled-big-endian.tif", [] { return tiled_tiff_file(test_picture(), false); }},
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
    const ToolRun run = run_tool({name}, folder.path());
    const std::string line = "File \"" + name + "\" not found.\n";
    ASSERT_GE(run.out.size(), line.size()) << name << " cut to " << kept;
    EXPECT_EQ(run.out.substr(run.out.size() - line.size()), line) << name << " cut to " << kept;
    EXPECT_EQ(run.exit_status, 1) << name << " cut to " << kept;
    EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << name << " cut to " << kept;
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
};

class StillRefused : public testing::TestWithParam<NormalisedFile> {};

TEST_P(StillRefused, IsRefusedAsDamaged) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  const ToolRun run = run_tool({name}, folder.path());
  const std::string line = "File \"" + name + "\" not found.\n";
  ASSERT_GE(run.out.size(), line.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - line.size()), line) << run.out;
  EXPECT_EQ(run.out.find("threshold="), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(file_exists(folder.file("filtered.tif")));
}

INSTANTIATE_TEST_SUITE_P(Formats, StillRefused, testing::ValuesIn(kStillRefusedFiles),
                         [](const testing::TestParamInfo<NormalisedFile>& info) {
                           return test_name_of(info.param.file_name);
                         });

INSTANTIATE_TEST_SUITE_P(Formats, NormalisedKind, testing::ValuesIn(kNormalisedFiles),
                         [](const testing::TestParamInfo<NormalisedFile>& info) {
                           return test_name_of(info.param.file_name);
                         });

}  // namespace
