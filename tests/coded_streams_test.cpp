// The checks of coded data where the decoder itself fills, skips or clamps damaged data without a
// word: PSD's PackBits rows and IFF's ByteRun1 rows, walked by the format's look before the decoder
// runs, and TIFF's deflate strips and tiles, judged by their places and sizes in the look and by
// the decoder's own strict decode, must decode to exactly their rows, or the file is refused. Each
// table pairs valid files, as writers make them, with one broken rule each; the walks that judge
// many bytes at once (PCX, GIF) are held against a walk of one code at a time on large pictures.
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
                     std::vector<unsigned> counts = {}, const std::string& resources = "") {
  std::string bytes("8BPS\0\1\0\0\0\0\0\0\0\1", 14);
  bytes.append(12, '\0');
  put_big_32(bytes, 14, unsigned(rows.size()));
  put_big_32(bytes, 18, width);
  put_big_16(bytes, 22, 8);
  put_big_16(bytes, 24, 1);  // greyscale
  bytes.append(4, '\0');     // no colour mode data
  bytes += std::string(4, '\0') + resources;
  put_big_32(bytes, 30, unsigned(resources.size()));
  bytes.append(4, '\0');            // no layers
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

// Image resources: a block of `signature` and `id`, with no name, its data's size given as
// `declared` where given.
std::string psd_resource(const std::string& data, unsigned id, long declared = -1,
                         const char* signature = "8BIM") {
  std::string block = signature + std::string(8, '\0') + data + std::string(data.size() % 2, '\0');
  put_big_16(block, 4, id);
  put_big_32(block, 8, unsigned(declared < 0 ? long(data.size()) : declared));
  return block;
}

// A raw thumbnail of 4 x `rows`, 4 bytes a row, and the rows that its resource holds.
std::string psd_raw_thumbnail(unsigned rows, unsigned rows_held) {
  std::string header(28, '\0');
  put_big_32(header, 4, 4), put_big_32(header, 8, rows), put_big_32(header, 12, 4);
  put_big_16(header, 24, 8), put_big_16(header, 26, 1);
  return psd_resource(header + std::string(4 * rows_held, 't'), 1036);
}

class PsdResources : public testing::TestWithParam<WalkCase> {};

// The decoder walks the resources by the bytes it reads of each, not by their sizes, and reads
// every raw thumbnail that it finds so.
TEST_P(PsdResources, AreDecodedOnlyWhenTheDecodersWalkFindsWholeThumbnailsAndEndsAtTheirEnd) {
  EXPECT_EQ(safe_to_decode(FIF_PSD, GetParam().bytes), GetParam().safe);
}

const std::vector<std::string> kPsdRows = {literal("abcd"), repeat(4, 'x')};
const std::string kResolution(16, '\1');

INSTANTIATE_TEST_SUITE_P(
    Walks, PsdResources,
    testing::Values(
        WalkCase{
            "records of their sizes",
            psd_file(4, kPsdRows, {},
                     psd_resource(kResolution, 1005) + psd_resource(std::string("\0\1", 2), 1034) +
                         psd_raw_thumbnail(2, 2) + psd_resource("xmp", 1060)),
            true},
        WalkCase{"raw thumbnail longer than its resource",
                 psd_file(4, kPsdRows, {}, psd_raw_thumbnail(3, 2)), false},
        // The decoder reads 16 bytes of the resolution record and then finds the thumbnail in
        // the rest of it, where a walk by sizes skips it.
        WalkCase{
            "raw thumbnail inside a longer resolution record",
            psd_file(4, kPsdRows, {}, psd_resource(kResolution + psd_raw_thumbnail(3, 2), 1005)),
            false},
        // A block of another signature is passed 4 bytes at a time, its data searched so.
        WalkCase{"block of another signature",
                 psd_file(4, kPsdRows, {}, psd_resource("abcdefgh", 1005, -1, "MeSa")), true},
        WalkCase{"raw thumbnail inside a block of another signature",
                 psd_file(4, kPsdRows, {}, psd_resource(psd_raw_thumbnail(3, 2), 1005, -1, "MeSa")),
                 false},
        // The copyright flag is read as 2 bytes: the walk ends 2 bytes off the resources' end.
        WalkCase{"copyright flag of 4 bytes",
                 psd_file(4, kPsdRows, {}, psd_resource(std::string("\0\1\0\0", 4), 1034)), false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ---- IFF: a FORM of a bitmap header and a ByteRun1-coded body. ILBM rows hold one row a plane,
// each padded to 16 bits; PBM rows a byte a pixel, padded to even.

// A chunk of `id`, its size `declared` where given, else its data's, padded to even.
std::string iff_chunk(const char* id, const std::string& data, long declared = -1) {
  std::string chunk = id + std::string(4, '\0') + data + std::string(data.size() % 2, '\0');
  put_big_32(chunk, 4, unsigned(declared < 0 ? long(data.size()) : declared));
  return chunk;
}

std::string bitmap_header(unsigned width, unsigned height, unsigned planes,
                          unsigned compression = 1, unsigned masking = 0) {
  std::string header(20, '\0');
  put_big_16(header, 0, width), put_big_16(header, 2, height);
  header[8] = char(planes), header[9] = char(masking), header[10] = char(compression);
  return iff_chunk("BMHD", header);
}

std::string iff_form(bool chunky, const std::string& chunks) {
  std::string bytes = "FORM" + std::string(4, '\0') + (chunky ? "PBM " : "ILBM") + chunks;
  put_big_32(bytes, 4, unsigned(bytes.size() - 8));
  return bytes;
}

std::string iff_file(bool chunky, unsigned width, unsigned height, unsigned planes,
                     const std::string& body) {
  return iff_form(chunky, bitmap_header(width, height, planes) + iff_chunk("BODY", body));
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
                 false},
        // The body's size ends before its rows: the decoder reads the last row from the bytes
        // after it.
        WalkCase{
            "chunky body shorter than its rows",
            iff_form(true,
                     bitmap_header(3, 2, 8) +
                         iff_chunk("BODY", literal(std::string("abc\0", 4)) + repeat(4, 'x'), 5)),
            false},
        WalkCase{"raw body shorter than its rows",
                 iff_form(false, bitmap_header(16, 2, 1, 0) + iff_chunk("BODY", "abcd", 2)), false},
        WalkCase{"raw body whole",
                 iff_form(false, bitmap_header(16, 2, 1, 0) + iff_chunk("BODY", "abcd")), true},
        // The header after many other chunks is the one the decoder uses, and the body is
        // walked with it.
        WalkCase{"run over two planes after many chunks",
                 iff_form(false,
                          [] {
                            std::string chunks;
                            for (int chunk = 0; chunk < 70; ++chunk)
                              chunks += iff_chunk("ANNO", "note");
                            return chunks + bitmap_header(16, 2, 2) +
                                   iff_chunk("BODY", repeat(4, 'a') + repeat(4, 'b'));
                          }()),
                 false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return test_name_of(info.param.name); });

// ILBM bitmap headers that other readers take otherwise than the decoder: it decodes any
// compression but 0 as ByteRun1 (a PBM's but 1 as raw), uses the last of two headers, and ORs a
// mask plane (masking 1, and the lasso's 3, which has none) into the pixels as one more bit. Each
// body is whole for 16 pixels, 2 rows and the planes the decoder counts.
struct IffHeaderCase {
  const char* name;
  bool chunky;
  std::string headers;
  unsigned planes;  // the planes each row of the body holds
  bool safe;
};
void PrintTo(const IffHeaderCase& c, std::ostream* out) { *out << c.name; }

class IffBitmapHeaders : public testing::TestWithParam<IffHeaderCase> {};

TEST_P(IffBitmapHeaders, AreDecodedOnlyWhenTheyHaveOneReading) {
  const IffHeaderCase& c = GetParam();
  std::string body;
  for (unsigned row = 0; row < 2 * (c.chunky ? 1 : c.planes); ++row)
    body += c.chunky ? repeat(16, char(row)) : repeat(2, char(row));
  EXPECT_EQ(safe_to_decode(FIF_IFF, iff_form(c.chunky, c.headers + iff_chunk("BODY", body))),
            c.safe);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, IffBitmapHeaders,
    testing::Values(
        IffHeaderCase{"one header", false, bitmap_header(16, 2, 2), 2, true},
        IffHeaderCase{"compression 2", false, bitmap_header(16, 2, 2, 2), 2, false},
        IffHeaderCase{"compression 3", false, bitmap_header(16, 2, 2, 3), 2, false},
        IffHeaderCase{"compression 127", false, bitmap_header(16, 2, 2, 127), 2, false},
        IffHeaderCase{"compression 128", false, bitmap_header(16, 2, 2, 128), 2, false},
        IffHeaderCase{"compression 255", false, bitmap_header(16, 2, 2, 255), 2, false},
        IffHeaderCase{"chunky compression 2", true, bitmap_header(16, 2, 8, 2), 8, false},
        IffHeaderCase{"two equal headers", false, bitmap_header(16, 2, 2) + bitmap_header(16, 2, 2),
                      2, false},
        IffHeaderCase{"raw header then coded", false,
                      bitmap_header(16, 2, 2, 0) + bitmap_header(16, 2, 2), 2, false},
        IffHeaderCase{"transparent colour", false, bitmap_header(16, 2, 2, 1, 2), 2, true},
        IffHeaderCase{"mask plane", false, bitmap_header(16, 2, 2, 1, 1), 3, false},
        IffHeaderCase{"lasso", false, bitmap_header(16, 2, 2, 1, 3), 3, false},
        // A PBM holds no planes: the decoder reads its bytes as they are.
        IffHeaderCase{"chunky mask", true, bitmap_header(16, 2, 8, 1, 1), 8, true}),
    [](const testing::TestParamInfo<IffHeaderCase>& info) {
      return test_name_of(info.param.name);
    });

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

// `bytes` with the byte at `at` (the minimum code size, in a gif_file at 119) set to `value`.
std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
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
        // 1, 2 and 6 (defining 6 and 7, which brings the codes to 4 bits), then 9, past the next
        // code to be defined (8), then enough pixels.
        WalkCase{"code not yet defined", gif_file(4, 2, {4, 1, 2, 6, 9, 6, 6, 5}), false},
        WalkCase{"ends short of the pixels", gif_file(3, 2, {4, 1, 2, 6, 5}), false},
        // No end code: the sub-blocks end after 4 pixels (and the 0 that fills the last byte).
        WalkCase{"data ends short of the pixels", gif_file(3, 2, {4, 1, 2, 6}), false},
        WalkCase{"first code not a colour", gif_file(3, 2, {4, 6, 1, 2, 3, 0, 5}), false},
        WalkCase{"minimum code size 0", with_byte(gif_file(3, 2, {4, 1, 2, 6, 6, 5}), 119, 0),
                 false},
        WalkCase{"minimum code size 12", with_byte(gif_file(3, 2, {4, 1, 2, 6, 6, 5}), 119, 12),
                 false}),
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
        // Other decoders skip comments, where the decoder takes a quote in one for a string.
        WalkCase{"comments between strings",
                 xpm_file(kTwoColours + "/* pixels */\n/* a*/b */", "abab", "baab"), true},
        WalkCase{"quote in a comment", xpm_file(kTwoColours + "/* \"baba\" */\n", "abab", "baab"),
                 false},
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

std::string ras_file(std::uint32_t map_type, std::uint32_t map_length, const std::string& map,
                     std::uint32_t width = 4) {
  std::string bytes(32, '\0');
  put_big_32(bytes, 0, 0x59A66A95), put_big_32(bytes, 4, width), put_big_32(bytes, 8, 2);
  put_big_32(bytes, 12, 8), put_big_32(bytes, 16, 2 * width), put_big_32(bytes, 20, 1);
  put_big_32(bytes, 24, map_type), put_big_32(bytes, 28, map_length);
  return bytes + map + (width == 4 ? "abcdefgh" : std::string(2 * width, 'p'));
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
                    WalkCase{"map of unknown type", ras_file(5, 12, kGreyMap), false},
                    // The decoder reads 4 entries and takes the 13th byte for the first pixel.
                    WalkCase{"equal RGB map with a partial entry", ras_file(1, 13, kGreyMap + 'z'),
                             false},
                    WalkCase{"raw map of any length", ras_file(2, 13, kGreyMap + 'z'), true},
                    // Rows of 65535 bytes are read as they are; of 65537, as 1 byte each.
                    WalkCase{"widest row", ras_file(0, 0, "", 0xFFFF), true},
                    WalkCase{"row wider than 16 bits", ras_file(0, 0, "", 0x10001), false}),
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

// ---- Walks that judge many coded bytes at once (PCX runs, a block of 64 bytes while they end short
// of the line; GIF codes, read many bits at a time from their sub-blocks gathered 64 KiB at a
// time), against a walk of one code at a time written here from the format's rules, on pictures
// large enough for the fast paths: valid files as writers make them, faults placed at each
// position of a block, and many small changes to valid files, each judged as the simple walk
// judges it.

// A small fixed generator, so that every run builds the same files.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return std::uint32_t(state >> 32);
  }
  unsigned below(unsigned n) { return next() % n; }
};

// ---- PCX: an 8-bit file of `height` lines of `line_bytes` (the window one byte narrower),
// coded as a writer codes them: equal bytes in runs of up to 63, a lone byte with its two top
// bits set as a run of one, then the palette. Most values are light (from 0xC0 up), as on a
// scanned page, so that long stretches of bytes look like run counts; every sixth line is
// uneven, with runs of every length.
constexpr unsigned kPcxLineBytes = 700, kPcxLines = 6;

std::string pcx_header(unsigned line_bytes, unsigned lines) {
  std::string bytes(128, '\0');
  bytes[0] = '\x0A', bytes[1] = 5, bytes[2] = 1, bytes[3] = 8;
  put_little_16(bytes, 8, line_bytes - 2), put_little_16(bytes, 10, lines - 1);
  bytes[65] = 1;
  put_little_16(bytes, 66, line_bytes);
  return bytes;
}

std::string pcx_runs(std::uint64_t seed) {
  Random random{seed * 0x9E3779B97F4A7C15u + 1};
  std::string runs;
  for (unsigned y = 0; y < kPcxLines; ++y) {
    std::vector<std::uint8_t> line(kPcxLineBytes);
    for (unsigned x = 0; x < kPcxLineBytes;) {
      const unsigned value = random.below(8) == 0 ? random.below(256) : 0xC0 + random.below(64);
      unsigned same = y % 6 == 5 ? 1 + random.below(70) : random.below(5) == 0 ? 2 : 1;
      for (; same > 0 && x < kPcxLineBytes; --same) line[x++] = std::uint8_t(value);
    }
    for (unsigned x = 0; x < kPcxLineBytes;) {
      unsigned same = 1;
      while (x + same < kPcxLineBytes && same < 63 && line[x + same] == line[x]) ++same;
      if (same > 1 || (line[x] & 0xC0) == 0xC0) runs += char(0xC0 | same);
      runs += char(line[x]);
      x += same;
    }
  }
  return runs;
}

std::string pcx_palette() {
  std::string palette = "\x0C";
  for (unsigned i = 0; i < 256; ++i) palette += {char(i), char(i), char(i)};
  return palette;
}

// The rules, one code at a time: every line's bytes in runs that end with the line, no run of
// count 0, then the palette or nothing.
bool pcx_runs_are_whole(const std::string& file) {
  std::size_t at = 128;
  for (unsigned y = 0; y < kPcxLines; ++y) {
    for (unsigned x = 0; x < kPcxLineBytes;) {
      if (at >= file.size()) return false;
      const unsigned code = std::uint8_t(file[at++]);
      unsigned count = 1;
      if ((code & 0xC0) == 0xC0) {
        count = code & 0x3F;
        if (count == 0 || at++ >= file.size()) return false;
      }
      if (count > kPcxLineBytes - x) return false;
      x += count;
    }
  }
  const bool palette = file.size() >= at + 769 && file[file.size() - 769] == '\x0C';
  return palette || at == file.size();
}

std::string pcx_file(const std::string& runs, bool palette = true) {
  return pcx_header(kPcxLineBytes, kPcxLines) + runs + (palette ? pcx_palette() : "");
}

TEST(PcxWideLines, WritersFilesAreDecodedWithOrWithoutPalette) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    EXPECT_TRUE(safe_to_decode(FIF_PCX, pcx_file(pcx_runs(seed)))) << "seed " << seed;
    EXPECT_TRUE(safe_to_decode(FIF_PCX, pcx_file(pcx_runs(seed), false))) << "seed " << seed;
  }
}

// A run of count 0 (0xC0 and its byte) put in at each of 130 places of the first line, so that it
// falls at every position of a block and of a stretch of count-like bytes; and the first line's
// last run made one longer, so that it passes the line's end, at the end of lines that the block
// path reaches at every offset.
TEST(PcxWideLines, AZeroCountAnywhereOrARunPastTheLineIsRefused) {
  const std::string runs = pcx_runs(7);
  for (std::size_t at = 0; at < 130; ++at) {
    std::string broken = runs;
    // Put in where a code starts, found by the simple walk's own steps.
    std::size_t code = 0;
    for (std::size_t codes = 0; codes < at; ++codes)
      code += (std::uint8_t(runs[code]) & 0xC0) == 0xC0 ? 2 : 1;
    broken.insert(code, "\xC0\x11", 2);
    EXPECT_FALSE(safe_to_decode(FIF_PCX, pcx_file(broken))) << "zero count at code " << at;
  }
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    std::string broken = pcx_runs(seed);
    std::size_t code = 0, last = 0;
    for (unsigned x = 0; x < kPcxLineBytes;) {
      last = code;
      const unsigned value = std::uint8_t(broken[code]);
      x += (value & 0xC0) == 0xC0 ? value & 0x3F : 1;
      code += (value & 0xC0) == 0xC0 ? 2 : 1;
    }
    const unsigned value = std::uint8_t(broken[last]);
    if ((value & 0xC0) == 0xC0 && (value & 0x3F) < 63) {
      broken[last] = char(value + 1);
    } else {
      broken.insert(last, 1, '\x01');  // a literal before the last code
    }
    EXPECT_FALSE(safe_to_decode(FIF_PCX, pcx_file(broken))) << "run past the line, seed " << seed;
  }
}

// Small changes to valid files (a byte replaced, put in or taken out, anywhere in the runs; the
// file cut) are judged as the simple walk judges them, whichever way that is.
TEST(PcxWideLines, ChangedFilesAreJudgedAsOneCodeAtATime) {
  Random random{42};
  for (unsigned round = 0; round < 400; ++round) {
    std::string file = pcx_file(pcx_runs(round % 10), round % 3 != 0);
    const std::size_t at = 128 + random.below(unsigned(file.size() - 128 - 769));
    switch (round % 4) {
      case 0: file[at] = char(random.below(256)); break;
      case 1: file.insert(at, 1, char(0xC0 + random.below(64))); break;
      case 2: file.erase(at, 1); break;
      default: file.resize(at); break;
    }
    EXPECT_EQ(safe_to_decode(FIF_PCX, file), pcx_runs_are_whole(file)) << "round " << round;
  }
}

// ---- GIF: FreeImage's own file of a noisy 8-bit picture, whose codes fill more than 64 KiB of
// sub-blocks, so that they cross the gathering's blocks as well as their sub-blocks.

GreyPicture gif_picture() {
  Random random{5};
  return make_picture(640, 400, [&random](unsigned x, unsigned y) {
    return std::uint8_t((x / 40 + y / 40) % 2 ? random.below(256) : 200 + random.below(4));
  });
}

// Where the first image's minimum code size lies, found as the format says: after the header, the
// global table, the extensions' sub-blocks, the image descriptor and its local table.
std::size_t gif_codes_at(const std::string& file) {
  std::size_t at = 13;
  if (std::uint8_t(file[10]) & 0x80) at += 3u << ((file[10] & 7) + 1);
  while (file[at] == 0x21) {
    at += 2;
    while (file[at] != 0) at += 1 + std::uint8_t(file[at]);
    ++at;
  }
  const unsigned flags = std::uint8_t(file[at + 9]);
  return at + 10 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
}

// The rules, one code at a time: no code past the next one to be added, none after the table is
// full but those in it, every pixel before an end code or the data's end; a stream that the file
// cuts is left to the decoder.
bool gif_codes_are_whole(const std::string& file, unsigned pixels) {
  std::size_t at = gif_codes_at(file);
  if (at >= file.size()) return true;
  const unsigned min_size = std::uint8_t(file[at++]);
  std::vector<std::uint32_t> lengths(4096, 1);
  const unsigned clear = 1u << min_size, end = clear + 1;
  unsigned size = min_size + 1, next = clear + 2, bit_count = 0, block_left = 0;
  int previous = -1;
  std::uint64_t decoded = 0, bits = 0;
  while (decoded < pixels) {
    while (bit_count < size) {
      if (block_left == 0) {
        if (at >= file.size()) return true;
        block_left = std::uint8_t(file[at++]);
        if (block_left == 0) return false;
      }
      if (at >= file.size()) return true;
      --block_left;
      bits |= std::uint64_t(std::uint8_t(file[at++])) << bit_count;
      bit_count += 8;
    }
    const unsigned code = unsigned(bits & ((1u << size) - 1));
    bits >>= size, bit_count -= size;
    if (code == clear) {
      size = min_size + 1, next = clear + 2, previous = -1;
      continue;
    }
    if (code == end) return false;
    if (previous < 0) {
      if (code > clear) return false;
      decoded += 1, previous = int(code);
      continue;
    }
    if (code > next || (code == next && next == 4096)) return false;
    const std::uint32_t added = lengths[std::size_t(previous)] + 1;
    decoded += code < next ? lengths[code] : added;
    if (next < 4096) {
      lengths[next++] = added;
      if (next == 1u << size && size < 12) ++size;
    }
    previous = int(code);
  }
  return true;
}

TEST(GifLargeImages, AWritersFileIsDecodedAndItsEveryCutLeftToTheDecoder) {
  const GreyPicture picture = gif_picture();
  const std::string file = encode_picture(picture, FIF_GIF);
  ASSERT_GT(file.size(), gif_codes_at(file) + 100000);
  EXPECT_TRUE(safe_to_decode(FIF_GIF, file));
  for (std::size_t cut : {std::size_t(70000), file.size() / 2, file.size() - 2})
    EXPECT_TRUE(safe_to_decode(FIF_GIF, file.substr(0, cut))) << "cut at " << cut;
}

// A length of 0 put in before a sub-block (the data then ends short of the pixels, whatever comes
// after), at places on both sides of the first 64 KiB; and small changes anywhere in the codes, each judged as the simple walk
// judges it.
TEST(GifLargeImages, ChangedCodesAreJudgedAsOneCodeAtATime) {
  const GreyPicture picture = gif_picture();
  const std::string file = encode_picture(picture, FIF_GIF);
  const unsigned pixels = picture.width * picture.height;
  const std::size_t codes_at = gif_codes_at(file);
  std::vector<std::size_t> lengths_at;
  for (std::size_t at = codes_at + 1; std::uint8_t(file[at]) != 0; at += 1 + std::uint8_t(file[at]))
    lengths_at.push_back(at);
  for (std::size_t block : {std::size_t(1), std::size_t(200), std::size_t(257), std::size_t(258),
                            lengths_at.size() - 1}) {
    std::string broken = file;
    broken.insert(lengths_at[block], 1, '\0');  // the rest of the codes after the data's end
    EXPECT_FALSE(safe_to_decode(FIF_GIF, broken)) << "sub-block " << block;
  }
  Random random{9};
  for (unsigned round = 0; round < 150; ++round) {
    std::string changed = file;
    const std::size_t at = codes_at + 2 + random.below(unsigned(file.size() - codes_at - 3));
    switch (round % 3) {
      case 0: changed[at] = char(random.below(256)); break;
      case 1: changed[at] = char(changed[at] ^ (1 << random.below(8))); break;
      default: changed.erase(at, 1 + random.below(3)); break;
    }
    EXPECT_EQ(safe_to_decode(FIF_GIF, changed), gif_codes_are_whole(changed, pixels))
        << "round " << round;
  }
}

}  // namespace
