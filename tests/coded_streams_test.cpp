// The checks of coded data where the decoder itself fills, skips or clamps damaged data without a
// word: PSD's PackBits rows and IFF's ByteRun1 rows, walked by the format's look before the decoder
// runs, and TIFF's deflate strips and tiles, judged by their places and sizes in the look and by
// the decoder's own strict decode, must decode to exactly their rows, or the file is refused. Each
// table pairs valid files, as writers make them, with one broken rule each.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/crafted_files.h"
#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/formats/format_rules.h"
#include "tool/loader.h"
#include "tool/reporter.h"

namespace {

// Whether the look of `format` at `bytes` lets the decoder run.
bool safe_to_decode(FREE_IMAGE_FORMAT format, const std::string& bytes) {
  ScratchFolder folder;
  write_file(folder.file("input"), bytes);
  CheckedStream checked;
  checked.stream = std::fopen(folder.file("input").c_str(), "rb");
  if (checked.stream == nullptr) {
    ADD_FAILURE() << "cannot open the input";
    return false;
  }
  const bool safe = look_at_file(format, checked, bytes.size()).safe_to_decode;
  std::fclose(checked.stream);
  return safe;
}

// Whether the loader decodes `bytes` of `format` to an image, neither the look nor the decode
// finding damage.
bool loads_undamaged(FREE_IMAGE_FORMAT format, const std::string& bytes) {
  if (!safe_to_decode(format, bytes)) return false;
  install_library_reporter();
  ScratchFolder folder;
  write_file(folder.file("input"), bytes);
  FIBITMAP* image = load_image(folder.file("input").c_str(), 0);
  if (image == nullptr) return false;
  FreeImage_Unload(image);
  return true;
}

struct WalkCase {
  const char* name;
  std::string bytes;
  bool safe;
};
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

// PackBits and ByteRun1: n < 128 copies n + 1 literal bytes, n > 128 repeats the next byte
// 257 - n times, 128 does nothing.
std::string literal(const std::string& bytes) { return char(bytes.size() - 1) + bytes; }
std::string repeat(unsigned times, char value) { return {char(257 - times), value}; }
const std::string kNoOp = "\x80";

// ---- PSD: an 8-bit grey composite of `width` x `rows.size()`, PackBits-coded, each row's byte
// count taken from `counts` where given, else from the row.

std::string psd_file(unsigned width, const std::vector<std::string>& rows,
                     std::vector<unsigned> counts = {}) {
  std::string bytes("8BPS\0\1\0\0\0\0\0\0\0\1", 14);
  bytes.append(12, '\0');
  put_big_32(bytes, 14, unsigned(rows.size()));
  put_big_32(bytes, 18, width);
  put_big_16(bytes, 22, 8);
  put_big_16(bytes, 24, 1);         // greyscale
  bytes.append(12, '\0');           // no colour mode data, image resources or layers
  bytes += std::string("\0\1", 2);  // PackBits
  if (counts.empty())
    for (const std::string& row : rows) counts.push_back(unsigned(row.size()));
  for (unsigned count : counts) bytes += {char(count >> 8), char(count)};
  for (const std::string& row : rows) bytes += row;
  return bytes;
}

class PsdRows : public testing::TestWithParam<WalkCase> {};

TEST_P(PsdRows, AreDecodedByTheLibraryOnlyWhenEachMakesExactlyItsRow) {
  EXPECT_EQ(safe_to_decode(FIF_PSD, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, PsdRows,
    testing::Values(
        WalkCase{"whole", psd_file(4, {literal("abcd"), repeat(3, 'x') + literal("y")}), true},
        WalkCase{"no-ops between runs",
                 psd_file(4, {kNoOp + literal("ab") + kNoOp + repeat(2, 'c'), repeat(4, 'x')}),
                 true},
        // The decoder leaves the missing byte as the row before left it.
        WalkCase{"row a byte short", psd_file(4, {literal("abc"), repeat(4, 'x')}), false},
        WalkCase{"repeat a byte short", psd_file(4, {literal("ab"), repeat(3, 'x')}), false},
        WalkCase{"run past the row", psd_file(4, {literal("abcde"), repeat(4, 'x')}), false},
        // The count ends inside the literal: the decoder reads on past the row's bytes.
        WalkCase{"count ends inside a run", psd_file(4, {literal("abcd"), repeat(4, 'x')}, {3, 4}),
                 false},
        WalkCase{"count ends after the file",
                 psd_file(4, {literal("abcd"), repeat(4, 'x')}, {5, 9}), false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- IFF: a FORM of a bitmap header and a ByteRun1-coded body. ILBM rows hold one row a plane,
// each padded to 16 bits; PBM rows a byte a pixel, padded to even.

std::string iff_file(bool chunky, unsigned width, unsigned height, unsigned planes,
                     const std::string& body) {
  std::string header(20, '\0');
  put_big_16(header, 0, width), put_big_16(header, 2, height);
  header[8] = char(planes), header[10] = 1;  // ByteRun1
  std::string chunks = "BMHD" + std::string(4, '\0') + header;
  put_big_32(chunks, 4, 20);
  chunks += "BODY" + std::string(4, '\0') + body + std::string(body.size() % 2, '\0');
  put_big_32(chunks, 28 + 4, unsigned(body.size()));
  std::string bytes = "FORM" + std::string(4, '\0') + (chunky ? "PBM " : "ILBM") + chunks;
  put_big_32(bytes, 4, unsigned(bytes.size() - 8));
  return bytes;
}

class IffRows : public testing::TestWithParam<WalkCase> {};

TEST_P(IffRows, AreDecodedByTheLibraryOnlyWhenEachPlaneMakesExactlyItsRow) {
  EXPECT_EQ(safe_to_decode(FIF_IFF, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, IffRows,
    testing::Values(
        // 16 pixels of 2 planes, 2 rows: four plane rows of 2 bytes.
        WalkCase{"planes whole",
                 iff_file(false, 16, 2, 2,
                          repeat(2, 'a') + literal("bc") + kNoOp + repeat(2, 'd') + literal("ef")),
                 true},
        // One run over both planes of a row: the decoder drops its second half.
        WalkCase{"run over two planes", iff_file(false, 16, 2, 2, repeat(4, 'a') + repeat(4, 'b')),
                 false},
        WalkCase{"plane a byte short",
                 iff_file(false, 16, 1, 2, literal("a") + literal("bc") + literal("d")), false},
        // 3 pixels a row, padded to 4 bytes.
        WalkCase{"chunky whole",
                 iff_file(true, 3, 2, 8, literal(std::string("abc\0", 4)) + repeat(4, 'x')), true},
        WalkCase{"chunky run past the row",
                 iff_file(true, 3, 2, 8, repeat(6, 'a') + repeat(2, 'b')), false},
        WalkCase{"chunky body cut", iff_file(true, 3, 2, 8, repeat(4, 'a') + repeat(2, 'b')),
                 false},
        // The file ends inside the last literal's bytes, though its count ends the row.
        WalkCase{"chunky last literal cut",
                 iff_file(true, 3, 2, 8,
                          literal(std::string("abc\0", 4)) + literal("xyzw").substr(0, 3)),
                 false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- TIFF: a little-endian 8-bit grey file of `width` x `height`, deflate-coded in `pieces`
// (tiles of `tile` x `tile` when `tile` is not 0, else strips of `rows_per_strip` rows), each
// piece's byte count taken from `counts` where given, else from the piece, with the SHORT entries
// `extra` (tag, value) besides, in tag order.

std::string deflated(const std::string& bytes, int level = 6) {
  uLongf size = compressBound(uLong(bytes.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            uLong(bytes.size()), level);
  out.resize(size);
  return out;
}

// `count` bytes of many values, as pixels.
std::string pixel_bytes(unsigned count, unsigned seed = 0) {
  std::string bytes(count, '\0');
  for (unsigned i = 0; i < count; ++i) bytes[i] = char((i * 37 + seed * 11) % 251);
  return bytes;
}

std::string tiff_file(unsigned width, unsigned height, unsigned tile, unsigned rows_per_strip,
                      const std::vector<std::string>& pieces, std::vector<unsigned> counts = {},
                      const std::vector<std::pair<unsigned, unsigned>>& extra = {}) {
  if (counts.empty())
    for (const std::string& piece : pieces) counts.push_back(unsigned(piece.size()));
  std::string bytes("II*\0\0\0\0\0", 8);
  std::vector<unsigned> offsets;
  for (const std::string& piece : pieces) {
    offsets.push_back(unsigned(bytes.size()));
    bytes += piece;
  }
  if (bytes.size() % 2) bytes += '\0';
  const auto array_of = [&](const std::vector<unsigned>& values) {
    const unsigned at = unsigned(bytes.size());
    for (unsigned value : values)
      bytes.append(4, '\0'), put_little_32(bytes, bytes.size() - 4, value);
    return values.size() == 1 ? values[0] : at;
  };
  const unsigned offsets_at = array_of(offsets), counts_at = array_of(counts);
  struct Entry {
    unsigned tag, type, count, value;
  };
  std::vector<Entry> entries = {
      {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8}, {259, 3, 1, 8}, {262, 3, 1, 1}};
  const unsigned n = unsigned(pieces.size());
  if (tile == 0) {
    entries.push_back({273, 4, n, offsets_at});
    entries.push_back({277, 3, 1, 1});
    entries.push_back({278, 4, 1, rows_per_strip});
    entries.push_back({279, 4, n, counts_at});
  } else {
    entries.push_back({277, 3, 1, 1});
    entries.push_back({322, 4, 1, tile});
    entries.push_back({323, 4, 1, tile});
    entries.push_back({324, 4, n, offsets_at});
    entries.push_back({325, 4, n, counts_at});
  }
  for (const auto& [tag, value] : extra) entries.push_back({tag, 3, 1, value});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  put_little_32(bytes, 4, unsigned(bytes.size()));
  bytes.append(2, '\0'), put_little_16(bytes, bytes.size() - 2, unsigned(entries.size()));
  for (const Entry& e : entries) {
    std::string entry(12, '\0');
    put_little_16(entry, 0, e.tag), put_little_16(entry, 2, e.type);
    put_little_32(entry, 4, e.count);
    if (e.type == 3)
      put_little_16(entry, 8, e.value);
    else
      put_little_32(entry, 8, e.value);
    bytes += entry;
  }
  return bytes + std::string(4, '\0');
}

// One 16 x 16 tile of pixels, coded as given.
std::string tiled_tiff(const std::string& coded) { return tiff_file(16, 16, 16, 0, {coded}); }

// A zlib stream of the tile's pixels with one byte changed: its check value, or a pixel of a
// stored (level 0) stream, where the change decodes as a different pixel.
std::string changed(std::string coded, std::size_t at) {
  coded[at] = char(coded[at] ^ 0x10);
  return coded;
}

// 10 rows of 8 pixels in strips of 4 rows: 4, 4 and 2 rows; `last_rows` for the last one.
std::string striped_tiff(unsigned last_rows) {
  return tiff_file(8, 10, 0, 4,
                   {deflated(pixel_bytes(32, 1)), deflated(pixel_bytes(32, 2)),
                    deflated(pixel_bytes(8 * last_rows, 3))});
}

// Two 16 x 16 tiles side by side whose offsets and counts both name the one stream `coded`.
std::string tiles_sharing_one_stream(const std::string& coded) {
  const unsigned count = unsigned(coded.size());
  std::string bytes = tiff_file(32, 16, 16, 0, {coded, ""}, {count, count});
  const std::size_t offsets_at = 8 + count + count % 2;
  put_little_32(bytes, offsets_at + 4, 8);
  return bytes;
}

// `bytes` with the bits of each byte in the other order, as FillOrder 2 stores them.
std::string bits_reversed(std::string bytes) {
  for (char& byte : bytes) {
    unsigned value = static_cast<unsigned char>(byte), reversed = 0;
    for (int bit = 0; bit < 8; ++bit) reversed |= ((value >> bit) & 1u) << (7 - bit);
    byte = char(reversed);
  }
  return bytes;
}

// 1024 x 1025 in strips of 1024 rows: a full strip of one value, then the one-row last strip,
// its stream's check value wrong when `broken` (a small file whose pieces, each taken at a full
// strip's size, would decode to more than deflate can make of it).
std::string tall_tiff_with_short_last_strip(bool broken) {
  const std::string last = deflated(pixel_bytes(1024, 5), 9);
  return tiff_file(1024, 1025, 0, 1024,
                   {deflated(std::string(1024 * 1024, '\x30'), 9),
                    broken ? changed(last, last.size() - 1) : last});
}

class TiffDeflatePieces : public testing::TestWithParam<WalkCase> {};

TEST_P(TiffDeflatePieces, AreLoadedOnlyWhenEachStreamIsWhole) {
  EXPECT_EQ(loads_undamaged(FIF_TIFF, GetParam().bytes), GetParam().safe);
}

const std::string kTile = pixel_bytes(256);
const std::string kLargeStrip = pixel_bytes(1024 * 1100);

INSTANTIATE_TEST_SUITE_P(
    Walks, TiffDeflatePieces,
    testing::Values(
        WalkCase{"tile whole", tiled_tiff(deflated(kTile)), true},
        WalkCase{"tile stored whole", tiled_tiff(deflated(kTile, 0)), true},
        WalkCase{"check value wrong",
                 tiled_tiff(changed(deflated(kTile), deflated(kTile).size() - 1)), false},
        // Byte 7 of a stored stream: its 2-byte zlib header, then the block's 5-byte header.
        WalkCase{"stored pixel changed", tiled_tiff(changed(deflated(kTile, 0), 7 + 100)), false},
        WalkCase{"tile a byte short", tiled_tiff(deflated(kTile.substr(1))), false},
        WalkCase{"tile a byte long", tiled_tiff(deflated(kTile + 'x')), false},
        WalkCase{
            "count cuts the check value",
            tiff_file(16, 16, 16, 0, {deflated(kTile)}, {unsigned(deflated(kTile).size() - 2)}),
            false},
        WalkCase{
            "count past the file",
            tiff_file(16, 16, 16, 0, {deflated(kTile)}, {unsigned(deflated(kTile).size() + 1000)}),
            false},
        WalkCase{"not a zlib stream", tiled_tiff(kTile), false},
        // A strip of more than 1 MiB, inflated a buffer at a time rather than in one call.
        WalkCase{"large strip whole", tiff_file(1024, 1100, 0, 1100, {deflated(kLargeStrip)}),
                 true},
        WalkCase{"large strip check value wrong",
                 tiff_file(1024, 1100, 0, 1100,
                           {changed(deflated(kLargeStrip), deflated(kLargeStrip).size() - 1)}),
                 false},
        WalkCase{"large strip a byte short",
                 tiff_file(1024, 1100, 0, 1100, {deflated(kLargeStrip.substr(1))}), false},
        WalkCase{"strips whole", striped_tiff(2), true},
        // A last strip stored full-size: the library leaves its rows unset.
        WalkCase{"last strip full-size", striped_tiff(4), false},
        WalkCase{"last strip a row short", striped_tiff(1), false},
        WalkCase{"last strip past a strip", striped_tiff(5), false},
        // Every piece is walked, however much all of them at a full piece's size would make.
        WalkCase{"short last strip of a tall picture", tall_tiff_with_short_last_strip(false),
                 true},
        WalkCase{"short last strip's check value wrong", tall_tiff_with_short_last_strip(true),
                 false},
        // One stream named by two pieces is walked once, and judged.
        WalkCase{"tiles sharing a whole stream", tiles_sharing_one_stream(deflated(kTile)), true},
        WalkCase{"tiles sharing a stream whose check value is wrong",
                 tiles_sharing_one_stream(changed(deflated(kTile), deflated(kTile).size() - 1)),
                 false},
        // A full strip's stream named by the short last strip too: it cannot be both sizes.
        WalkCase{"last strip sharing a full strip's stream",
                 [] {
                   const std::string full = deflated(pixel_bytes(32, 1));
                   const unsigned count = unsigned(full.size());
                   std::string bytes =
                       tiff_file(8, 6, 0, 4, {full, ""}, {count, count});
                   put_little_32(bytes, 8 + count + count % 2 + 4, 8);
                   return bytes;
                 }(),
                 false},
        // FillOrder 2: libtiff reverses each coded byte's bits before it inflates them; other
        // values than 1 and 2 it ignores, keeping 1.
        WalkCase{"fill order 2, bits reversed",
                 tiff_file(16, 16, 16, 0, {bits_reversed(deflated(kTile))}, {}, {{266, 2}}),
                 true},
        WalkCase{"fill order 2, bits as written",
                 tiff_file(16, 16, 16, 0, {deflated(kTile)}, {}, {{266, 2}}), false},
        WalkCase{"fill order 2, large strip, bits reversed",
                 tiff_file(1024, 1100, 0, 1100, {bits_reversed(deflated(kLargeStrip))}, {},
                           {{266, 2}}),
                 true},
        WalkCase{"fill order 2, large strip's check value wrong",
                 tiff_file(1024, 1100, 0, 1100,
                           {bits_reversed(changed(deflated(kLargeStrip),
                                                  deflated(kLargeStrip).size() - 1))},
                           {}, {{266, 2}}),
                 false},
        WalkCase{"fill order 3 ignored",
                 tiff_file(16, 16, 16, 0, {deflated(kTile)}, {}, {{266, 3}}), true},
        WalkCase{"fill order 3 ignored, bits reversed",
                 tiff_file(16, 16, 16, 0, {bits_reversed(deflated(kTile))}, {}, {{266, 3}}),
                 false},
        // Compression 32946, the older deflate code, is the same codec to libtiff.
        WalkCase{"older deflate code, check value wrong",
                 [] {
                   std::string bytes =
                       tiled_tiff(changed(deflated(kTile), deflated(kTile).size() - 1));
                   const std::string entry = {char(259 & 0xFF), char(259 >> 8), 3, 0};
                   put_little_16(bytes, bytes.find(entry) + 8, 32946);
                   return bytes;
                 }(),
                 false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// The decoder's decodes are judged only where the look judged the directory's deflate pieces: a
// grey picture with alpha, two 8-bit samples a pixel, whose strip's stream holds more than the
// strip is decoded by libdeflate as it is (the strip's bytes kept, the rest unread), even right
// after a picture whose streams were judged.
TEST(TiffCodecs, DeflateStreamsOfTwoSamplesAPixelAreLeftToTheDecoder) {
  std::string two_samples = tiff_file(8, 4, 0, 4, {deflated(pixel_bytes(8 * 4 * 2 + 8))});
  const std::string entry = {char(277 & 0xFF), char(277 >> 8), 3, 0};
  put_little_16(two_samples, two_samples.find(entry) + 8, 2);
  ASSERT_TRUE(loads_undamaged(FIF_TIFF, striped_tiff(2)));
  EXPECT_TRUE(loads_undamaged(FIF_TIFF, two_samples));
  EXPECT_FALSE(loads_undamaged(FIF_TIFF, striped_tiff(5)));
}

// A tiled picture of two 8-bit samples a pixel, 20 x 20 in tiles of 16 x 16 (two tiles a row),
// photometric interpretation `photometric`, uncompressed.
std::string two_sample_tiled_tiff(std::uint16_t photometric) {
  CraftedPicture picture;
  picture.width = picture.height = 20;
  picture.bytes_per_pixel = 2;
  picture.rows = pixel_bytes(20 * 20 * 2);
  TiledTiffForm form;
  form.samples_per_pixel = true;
  form.photometric = photometric;
  return crafted_tiled_tiff(picture, form);
}

class TiffTwoSampleTiles : public testing::TestWithParam<WalkCase> {};

// FreeImage's plain tiled reader makes such a picture an 8-bit bitmap, one byte a pixel, and
// copies two bytes a pixel into it: the right-hand tiles' rows run past the bitmap's end. Grey
// and palette pictures it reads as grey and alpha, through strips, and the colour spaces it
// converts by libtiff's RGBA reader: those are left to the decoder.
TEST_P(TiffTwoSampleTiles, AreRefusedWhereTheDecodersTiledReaderWouldWritePastItsBitmap) {
  EXPECT_EQ(safe_to_decode(FIF_TIFF, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, TiffTwoSampleTiles,
    testing::Values(WalkCase{"rgb", two_sample_tiled_tiff(2), false},
                    WalkCase{"separated", two_sample_tiled_tiff(5), false},
                    WalkCase{"black is zero", two_sample_tiled_tiff(1), true},
                    WalkCase{"white is zero", two_sample_tiled_tiff(0), true},
                    WalkCase{"ycbcr", two_sample_tiled_tiff(6), true}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- BMP: an 8-bit run-length picture of `width` x `height` with a grey palette, its codes as
// given (count and value; 0 0 ends a line, 0 1 the bitmap, 0 2 moves by the next two bytes, 0 n
// is n literal pixels, padded to even).

std::string bmp_file(unsigned width, unsigned height, const std::string& codes) {
  std::string bytes(54, '\0');
  bytes[0] = 'B', bytes[1] = 'M';
  put_little_32(bytes, 10, 54 + 1024), put_little_32(bytes, 14, 40);
  put_little_32(bytes, 18, width), put_little_32(bytes, 22, height);
  put_little_16(bytes, 26, 1), put_little_16(bytes, 28, 8), put_little_32(bytes, 30, 1);
  put_little_32(bytes, 34, unsigned(codes.size()));
  for (unsigned i = 0; i < 256; ++i) bytes += {char(i), char(i), char(i), '\0'};
  bytes += codes;
  put_little_32(bytes, 2, unsigned(bytes.size()));
  return bytes;
}

const std::string kEndOfLine("\0\0", 2), kEndOfBitmap("\0\1", 2);
std::string run(unsigned count, char value) { return {char(count), value}; }

class BmpRuns : public testing::TestWithParam<WalkCase> {};

TEST_P(BmpRuns, AreDecodedByTheLibraryOnlyWhenEachStaysInItsRow) {
  EXPECT_EQ(safe_to_decode(FIF_BMP, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, BmpRuns,
    testing::Values(
        WalkCase{"whole",
                 bmp_file(4, 2,
                          run(4, 10) + kEndOfLine + run(1, 9) + std::string("\0\3abc\0", 6) +
                              kEndOfBitmap),
                 true},
        // A row ended early, a delta, and a picture ended early: pixels left as allocated, as
        // other decoders leave them.
        WalkCase{"ends early",
                 bmp_file(4, 3,
                          run(1, 10) + kEndOfLine + std::string("\0\2\1\1", 4) + run(3, 7) +
                              kEndOfBitmap),
                 true},
        WalkCase{"run past the row",
                 bmp_file(4, 2, run(5, 10) + kEndOfLine + run(4, 9) + kEndOfBitmap), false},
        // GraphicsMagick fills each row's padding too: its pixels are in no decoder's picture.
        WalkCase{"rows that fill their padding",
                 bmp_file(5, 2, run(8, 10) + kEndOfLine + run(3, 9) + run(5, 7) + kEndOfBitmap),
                 true},
        WalkCase{"run past the row's padding",
                 bmp_file(5, 2, run(9, 10) + kEndOfLine + run(4, 9) + kEndOfBitmap), false},
        WalkCase{"literal past the row",
                 bmp_file(4, 2, run(2, 10) + std::string("\0\3", 2) + "abc" + '\0' + kEndOfBitmap),
                 false},
        WalkCase{"run below the picture",
                 bmp_file(4, 1, run(4, 10) + kEndOfLine + run(4, 9) + kEndOfBitmap), false},
        WalkCase{"delta past the row",
                 bmp_file(4, 2, run(2, 10) + std::string("\0\2\3\0", 4) + kEndOfBitmap), false},
        WalkCase{"delta below the picture",
                 bmp_file(4, 2, std::string("\0\2\0\3", 4) + kEndOfBitmap), false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- GIF: one `width` x `height` image with a global table of 32 colours (more than 16: the
// decoder makes an 8-bit image) whose pixels use the first 4, in 2-bit codes (so LZW codes start
// at 3 bits: clear 4, end 5, first free 6), packed from the low bit.

std::string gif_file(unsigned width, unsigned height, const std::vector<unsigned>& codes) {
  std::string bytes = "GIF89a";
  bytes += {char(width), char(width >> 8), char(height), char(height >> 8), '\x84', 0, 0};
  for (unsigned i = 0; i < 32; ++i) bytes += {char(i * 8), char(i * 8), char(i * 8)};
  bytes += {'\x2C', 0, 0, 0, 0, char(width), char(width >> 8), char(height), char(height >> 8), 0};
  bytes += '\x02';
  std::string data;
  std::uint32_t bits = 0;
  unsigned count = 0, size = 3, next = 6;
  for (unsigned code : codes) {
    bits |= code << count;
    for (count += size; count >= 8; count -= 8, bits >>= 8) data += char(bits);
    if (code == 4)
      size = 3, next = 6;
    else if (code != 5 && ++next == (1u << size) + 1 && size < 12)
      ++size;
  }
  if (count > 0) data += char(bits);
  return bytes + char(data.size()) + data + '\0' + ';';
}

class GifCodes : public testing::TestWithParam<WalkCase> {};

TEST_P(GifCodes, AreDecodedByTheLibraryOnlyWhenEachIsDefinedAndTheyGiveEveryPixel) {
  EXPECT_EQ(safe_to_decode(FIF_GIF, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, GifCodes,
    testing::Values(
        // 1, 2 (defining 6 as 1 2), then 6 twice: 6 pixels.
        WalkCase{"whole", gif_file(3, 2, {4, 1, 2, 6, 6, 5}), true},
        // 7, the code that it defines (2 2), then 6.
        WalkCase{"code being defined", gif_file(3, 2, {4, 1, 2, 7, 6, 5}), true},
        WalkCase{"code not yet defined", gif_file(3, 2, {4, 1, 2, 8, 6, 5}), false},
        WalkCase{"ends short of the pixels", gif_file(3, 2, {4, 1, 2, 6, 5}), false},
        WalkCase{"first code not a colour", gif_file(3, 2, {4, 6, 1, 2, 3, 0, 5}), false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- XPM: 2 rows of pixels of `characters` characters each, with two colours.

std::string xpm_file(const std::string& colours, const std::string& row_1, const std::string& row_2,
                     unsigned characters = 1) {
  return "/* XPM */\nstatic char *x[] = {\n\"" + std::to_string(row_1.size() / characters) +
         " 2 2 " + std::to_string(characters) + "\",\n" + colours + "\"" + row_1 + "\",\n\"" +
         row_2 + "\"\n};\n";
}

const std::string kTwoColours = "\"a c #202020\",\n\"b c #e0e0e0\",\n";
// Keys of three characters, which the walk knows by a set of strings rather than a table.
const std::string kTwoLongColours = "\"abc c #202020\",\n\"abd c #e0e0e0\",\n";

class XpmPixels : public testing::TestWithParam<WalkCase> {};

TEST_P(XpmPixels, AreDecodedByTheLibraryOnlyWhenEachNamesOneColour) {
  EXPECT_EQ(safe_to_decode(FIF_XPM, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, XpmPixels,
    testing::Values(
        WalkCase{"whole", xpm_file(kTwoColours, "abab", "baab"), true},
        WalkCase{"pixel of no colour", xpm_file(kTwoColours, "abab", "bacb"), false},
        WalkCase{"colour given twice",
                 xpm_file("\"a c #202020\",\n\"a c #e0e0e0\",\n", "aaaa", "aaaa"), false},
        WalkCase{"long keys whole", xpm_file(kTwoLongColours, "abcabd", "abdabd", 3), true},
        WalkCase{"long key of no colour", xpm_file(kTwoLongColours, "abcabd", "abdabe", 3), false},
        WalkCase{"long colour given twice",
                 xpm_file("\"abc c #202020\",\n\"abc c #e0e0e0\",\n", "abcabc", "abcabc", 3),
                 false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- Sun raster: an 8-bit 4 x 2 raw raster whose header gives `map_type` and `map_length`, with
// `map` bytes after it, then the pixels. The decoder reads the pixels straight after the header
// unless the map type is one it reads a map for.

std::string ras_file(std::uint32_t map_type, std::uint32_t map_length, const std::string& map) {
  std::string bytes(32, '\0');
  put_big_32(bytes, 0, 0x59A66A95), put_big_32(bytes, 4, 4), put_big_32(bytes, 8, 2);
  put_big_32(bytes, 12, 8), put_big_32(bytes, 16, 8), put_big_32(bytes, 20, 1);
  put_big_32(bytes, 24, map_type), put_big_32(bytes, 28, map_length);
  return bytes + map + "abcdefgh";
}

const std::string kGreyMap = [] {
  std::string map;
  for (int plane = 0; plane < 3; ++plane)
    for (int i = 0; i < 4; ++i) map += char(i * 80);
  return map;
}();

class RasMaps : public testing::TestWithParam<WalkCase> {};

TEST_P(RasMaps, AreReadByTheLibraryOnlyWhenTheirTypeSaysWhereThePixelsStart) {
  EXPECT_EQ(safe_to_decode(FIF_RAS, GetParam().bytes), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, RasMaps,
    testing::Values(WalkCase{"no map", ras_file(0, 0, ""), true},
                    WalkCase{"equal RGB map", ras_file(1, 12, kGreyMap), true},
                    WalkCase{"raw map", ras_file(2, 12, kGreyMap), true},
                    // The decoder would take the map's bytes for pixels.
                    WalkCase{"map of no type", ras_file(0, 12, kGreyMap), false},
                    WalkCase{"map of unknown type", ras_file(5, 12, kGreyMap), false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// The walk judges only deflate pieces of one 8-bit sample a pixel: a tile that is not even a zlib
// stream is left to the decoder under LZW (whose decoder reports its own damage), and at 16 bits
// a sample (which the gate refuses undecoded).
TEST(TiffCodecs, OtherCodecsAndDepthsAreLeftToTheDecoder) {
  for (const auto& [tag, value] : {std::pair<unsigned, unsigned>{259, 5}, {258, 16}}) {
    std::string bytes = tiled_tiff("not a zlib stream");
    const std::string entry = {char(tag), char(tag >> 8), 3, 0};
    put_little_16(bytes, bytes.find(entry) + 8, value);
    EXPECT_TRUE(safe_to_decode(FIF_TIFF, bytes)) << "tag " << tag << " = " << value;
  }
}

}  // namespace
