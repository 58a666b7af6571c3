// The walks of run-length SGI, PCX and TARGA streams before their decoders run: files built byte
// by byte as their writers make them, in every form that independent decoders read alike, get the
// exact threshold and pixels of their picture; files whose stream the library's decoder would
// fill, cut or read on past without a word are refused as damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// 23 x 17 pixels (odd, so lines are padded), of many values: the left third of each row holds one
// value, so it codes as a run, the rest as literals; rows 5 and 6 are alike, so they may share
// their coded bytes.
GreyPicture walk_picture() {
  return make_picture(23, 17, [](unsigned x, unsigned y) {
    const unsigned row = y == 6 ? 5 : y;
    return std::uint8_t(x < 8 ? row * 13 + 40 : (x * 29 + row * 53) % 256);
  });
}

std::uint32_t big_32_at(const std::string& bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint8_t(bytes[at + 1]) << 16 |
         std::uint8_t(bytes[at + 2]) << 8 | std::uint8_t(bytes[at + 3]);
}

// ---- SGI: a 512-byte header, then tables of each row's offset and length, then the rows from
// the bottom, each in codes (high bit set: that many literal bytes follow; clear: a run of the
// next byte) ended by a zero count.

// One row coded as the writers code it: a run for 3 or more equal pixels, literals otherwise.
std::string sgi_row(const GreyPicture& picture, unsigned y) {
  std::string coded;
  for (unsigned x = 0; x < picture.width;) {
    unsigned same = 1;
    while (x + same < picture.width && same < 127 && picture.at(x + same, y) == picture.at(x, y))
      ++same;
    if (same >= 3) {
      coded += {char(same), char(picture.at(x, y))};
      x += same;
      continue;
    }
    unsigned literal = 0;
    while (x + literal < picture.width && literal < 127 &&
           (x + literal + 2 >= picture.width ||
            picture.at(x + literal, y) != picture.at(x + literal + 1, y) ||
            picture.at(x + literal, y) != picture.at(x + literal + 2, y)))
      ++literal;
    coded += char(0x80 | literal);
    for (unsigned i = 0; i < literal; ++i) coded += char(picture.at(x + i, y));
    x += literal;
  }
  return coded + '\0';
}

// How the rows are laid out: each in its own place in order, alike rows sharing one copy, or in
// reverse order.
enum class SgiRows { kInOrder, kShared, kReversed };

std::string sgi_file(SgiRows layout, unsigned dimensions = 2) {
  const GreyPicture picture = walk_picture();
  std::string bytes(512, '\0');
  put_big_16(bytes, 0, 474);
  bytes[2] = 1, bytes[3] = 1;  // run-length rows, a byte a sample
  put_big_16(bytes, 4, dimensions);
  put_big_16(bytes, 6, picture.width), put_big_16(bytes, 8, picture.height);
  put_big_16(bytes, 10, 1);
  put_big_32(bytes, 16, 255);
  const unsigned rows = picture.height;
  std::string offsets(4 * rows, '\0'), lengths(4 * rows, '\0'), data;
  const std::size_t first_row = 512 + 8 * rows;
  std::vector<std::size_t> at(rows);
  for (unsigned i = 0; i < rows; ++i) {
    const unsigned row = layout == SgiRows::kReversed ? rows - 1 - i : i;  // from the bottom
    const std::string coded = sgi_row(picture, picture.height - 1 - row);
    const bool shares = layout == SgiRows::kShared && picture.height - 1 - row == 5;
    at[row] = shares ? at[row - 1] : first_row + data.size();
    if (!shares) data += coded;
    put_big_32(offsets, 4 * row, std::uint32_t(at[row]));
    put_big_32(lengths, 4 * row, std::uint32_t(coded.size()));
  }
  return bytes + offsets + lengths + data;
}

std::string sgi_in_order() { return sgi_file(SgiRows::kInOrder); }

// Offsets and lengths in the tables of the seventeen rows.
std::size_t sgi_offset_entry(unsigned row) { return 512 + 4 * row; }
std::size_t sgi_length_entry(unsigned row) { return 512 + 4 * 17 + 4 * row; }
std::size_t sgi_row_at(const std::string& bytes, unsigned row) {
  return big_32_at(bytes, sgi_offset_entry(row));
}

// The bottom row with its first code (the run of 8 at its left) changed to `code`.
std::string sgi_first_code(char code) {
  std::string bytes = sgi_in_order();
  bytes[sgi_row_at(bytes, 0)] = code;
  return bytes;
}

// ---- PCX: a 128-byte header, lines of `line_bytes` in runs (a byte with its two top bits set
// repeats the next by its low six bits; any other byte is itself), then a 0x0C mark and 256
// colours.

std::string pcx_file(unsigned line_bytes = 24, bool palette = true) {
  const GreyPicture picture = walk_picture();
  std::string bytes(128, '\0');
  bytes[0] = '\x0A', bytes[1] = 5, bytes[2] = 1, bytes[3] = 8;
  put_little_16(bytes, 8, picture.width - 1), put_little_16(bytes, 10, picture.height - 1);
  bytes[65] = 1;
  put_little_16(bytes, 66, line_bytes);
  put_little_16(bytes, 68, 1);
  for (unsigned y = 0; y < picture.height; ++y) {
    std::vector<std::uint8_t> line(line_bytes, 0);
    for (unsigned x = 0; x < picture.width && x < line_bytes; ++x) line[x] = picture.at(x, y);
    for (unsigned x = 0; x < line_bytes;) {
      unsigned same = 1;
      while (x + same < line_bytes && same < 63 && line[x + same] == line[x]) ++same;
      if (same > 1 || (line[x] & 0xC0) == 0xC0) bytes += char(0xC0 | same);
      bytes += char(line[x]);
      x += same;
    }
  }
  if (!palette) return bytes;
  bytes += '\x0C';
  for (unsigned i = 0; i < 256; ++i) bytes += {char(i), char(i), char(i)};
  return bytes;
}

// ---- TARGA: an 18-byte header, a colour map, then packets (high bit set: a run of the next
// pixel, count in the low seven bits plus one; clear: that many literal pixels), rows from the
// bottom. Runs may carry on into the next row.

// A colour-mapped (type 9, a 256-entry grey map of 24-bit entries) or grey (type 11) file whose
// packets are all runs of up to 128 equal pixels, counted along the whole picture.
std::string targa_file(bool colour_mapped) {
  const GreyPicture picture = walk_picture();
  std::string bytes(18, '\0');
  bytes[1] = colour_mapped ? 1 : 0;
  bytes[2] = colour_mapped ? 9 : 11;
  if (colour_mapped) put_little_16(bytes, 5, 256), bytes[7] = 24;
  put_little_16(bytes, 12, picture.width), put_little_16(bytes, 14, picture.height);
  bytes[16] = 8;
  if (colour_mapped)
    for (unsigned i = 0; i < 256; ++i) bytes += {char(i), char(i), char(i)};
  std::vector<std::uint8_t> pixels;
  for (unsigned y = picture.height; y-- > 0;)
    for (unsigned x = 0; x < picture.width; ++x) pixels.push_back(picture.at(x, y));
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t same = 1;
    while (i + same < pixels.size() && same < 128 && pixels[i + same] == pixels[i]) ++same;
    bytes += {char(0x80 | (same - 1)), char(pixels[i])};
    i += same;
  }
  return bytes;
}

// A file and whether its coded stream holds exactly its picture.
struct WalkCase {
  const char* file_name;
  std::string (*make)();
  bool whole;
};
void PrintTo(const WalkCase& walk, std::ostream* out) { *out << walk.file_name; }

class RunLengthStream : public testing::TestWithParam<WalkCase> {};

TEST_P(RunLengthStream, IsDecodedExactlyOrRefusedAsDamaged) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  const ToolRun run = run_tool({name}, folder.path());
  if (!GetParam().whole) {
    expect_refused_as_damaged(run, folder, name);
    return;
  }
  const GreyPicture picture = walk_picture();
  const int threshold = reference_threshold(picture);
  EXPECT_EQ(run.out, "threshold=" + std::to_string(threshold) + "\n") << name;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  const BilevelPicture result = read_bilevel_tiff(folder.file("filtered.tif"));
  ASSERT_TRUE(result.readable) << name;
  EXPECT_EQ(pixels_unlike(result, picture, threshold), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RunLengthStream,
    testing::Values(
        // SGI: rows in every layout that writers use, and lengths that leave room after a row.
        WalkCase{"in-order.sgi", sgi_in_order, true},
        WalkCase{"alike-rows-shared.sgi", [] { return sgi_file(SgiRows::kShared); }, true},
        WalkCase{"rows-reversed.sgi", [] { return sgi_file(SgiRows::kReversed); }, true},
        WalkCase{"three-dimensions-one-channel.sgi", [] { return sgi_file(SgiRows::kInOrder, 3); },
                 true},
        WalkCase{"length-beyond-row.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_32(bytes, sgi_length_entry(0),
                              big_32_at(bytes, sgi_length_entry(0)) + 5);
                   return bytes;
                 },
                 true},
        // SGI rows that do not decode to exactly the width within their length.
        WalkCase{"run-past-row.sgi", [] { return sgi_first_code(9); }, false},
        WalkCase{"row-ends-early.sgi", [] { return sgi_first_code(7); }, false},
        WalkCase{"zero-count-inside-row.sgi", [] { return sgi_first_code(0); }, false},
        WalkCase{"zero-literal-count-inside-row.sgi", [] { return sgi_first_code('\x80'); }, false},
        WalkCase{"row-without-its-end.sgi",
                 [] {
                   // The bottom row's zero count becomes the start of a literal of the next row's
                   // bytes, which the decoder never reaches.
                   std::string bytes = sgi_in_order();
                   bytes[sgi_row_at(bytes, 1) - 1] = '\x81';
                   return bytes;
                 },
                 false},
        WalkCase{"length-short-of-row.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_32(bytes, sgi_length_entry(3),
                              big_32_at(bytes, sgi_length_entry(3)) - 1);
                   return bytes;
                 },
                 false},
        WalkCase{"row-inside-tables.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_32(bytes, sgi_offset_entry(2), 512);
                   return bytes;
                 },
                 false},
        WalkCase{"row-past-end.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_32(bytes, sgi_offset_entry(16), std::uint32_t(bytes.size() - 2));
                   return bytes;
                 },
                 false},
        // A row coded whole in the header's name field, where the decoder would take the header
        // for pixels; the last row with a length that runs past the end of the file.
        WalkCase{"row-in-header-name.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   const std::size_t at = sgi_row_at(bytes, 0), size = sgi_row_at(bytes, 1) - at;
                   bytes.replace(24, size, bytes.substr(at, size));
                   put_big_32(bytes, sgi_offset_entry(0), 24);
                   return bytes;
                 },
                 false},
        WalkCase{"length-past-end.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_32(bytes, sgi_length_entry(16),
                              big_32_at(bytes, sgi_length_entry(16)) + 5);
                   return bytes;
                 },
                 false},
        WalkCase{"tables-cut.sgi", [] { return sgi_in_order().substr(0, 512 + 8 * 17 - 3); },
                 false},
        // SGI headers whose fields disagree, which the decoder reads one way and others refuse.
        WalkCase{"storage-2.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   bytes[2] = 2;
                   return bytes;
                 },
                 false},
        WalkCase{"two-dimensions-three-channels.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_16(bytes, 10, 3);
                   return bytes;
                 },
                 false},
        WalkCase{"one-dimension-17-rows.sgi",
                 [] {
                   std::string bytes = sgi_in_order();
                   put_big_16(bytes, 4, 1);
                   return bytes;
                 },
                 false},
        // PCX: lines wider than the window (even, as writers pad them), with or without palette.
        WalkCase{"lines-of-24.pcx", [] { return pcx_file(); }, true},
        WalkCase{"lines-of-30.pcx", [] { return pcx_file(30); }, true},
        WalkCase{"no-palette.pcx", [] { return pcx_file(24, false); }, true},
        // PCX: a run of count 0, which the decoder repeats to the line's end; a window wider than
        // the lines.
        WalkCase{"zero-count-run.pcx",
                 [] {
                   std::string bytes = pcx_file();
                   return bytes.insert(128, "\xC0\x11", 2);
                 },
                 false},
        WalkCase{"window-wider-than-line.pcx",
                 [] {
                   std::string bytes = pcx_file(22);
                   return bytes;
                 },
                 false},
        // TARGA: runs that carry on from row to row, in a colour-mapped and a grey file.
        WalkCase{"colour-mapped.tga", [] { return targa_file(true); }, true},
        WalkCase{"grey.tga", [] { return targa_file(false); }, true},
        // A map that the header declares but whose type (0) says there is none is not skipped:
        // its bytes are the first packets, for the decoder and the walk alike.
        WalkCase{"declared-map-of-type-0.tga",
                 [] {
                   std::string bytes = targa_file(false);
                   put_little_16(bytes, 5, 4), bytes[7] = 24;
                   return bytes;
                 },
                 true},
        // A map of 384 entries of 16 bits, or of 15 bits, which the decoder takes for 720 bytes
        // where others skip 768.
        WalkCase{"map-of-16-bit-entries.tga",
                 [] {
                   std::string bytes = targa_file(true);
                   put_little_16(bytes, 5, 384), bytes[7] = 16;
                   return bytes;
                 },
                 true},
        WalkCase{"map-of-15-bit-entries.tga",
                 [] {
                   std::string bytes = targa_file(true);
                   put_little_16(bytes, 5, 384), bytes[7] = 15;
                   return bytes;
                 },
                 false},
        // TARGA: rows interleaved four ways, which the decoder reads in stored order; a packet
        // past the last pixel; a cut.
        WalkCase{"four-way-interleaved.tga",
                 [] {
                   std::string bytes = targa_file(false);
                   bytes[17] = char(0x80);
                   return bytes;
                 },
                 false},
        WalkCase{"packet-past-last-pixel.tga",
                 [] {
                   std::string bytes = targa_file(false);
                   bytes[bytes.size() - 2] = char(0x80 | 0x7F);
                   return bytes;
                 },
                 false},
        WalkCase{"cut-in-packets.tga", [] { return targa_file(false).substr(0, 60); }, false},
        // The last run without its pixel: every packet is there, its data is not.
        WalkCase{"last-pixel-cut.tga",
                 [] {
                   const std::string bytes = targa_file(false);
                   return bytes.substr(0, bytes.size() - 1);
                 },
                 false}),
    [](const testing::TestParamInfo<WalkCase>& info) {
      return test_name_of(info.param.file_name);
    });

}  // namespace
