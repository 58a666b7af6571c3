// What the loader knows format by format: images that can never pass the 8-bit gate are refused
// without their pixels being decoded, headers that promise more than their file can hold are
// refused before any pixel memory is taken, and files whose decoder skipped or made up data are
// refused as damaged, while harmless warnings are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "binarisation/binarisation.h"
#include "tests/support.h"
#include "tool/loader.h"

namespace {

// The valid files that make_fuzz_seeds writes, one set per test process, removed when it exits.
const ScratchFolder& seeds() {
  static const ScratchFolder folder;
  static const bool written = [] {
    const std::string command = std::string(MAKE_FUZZ_SEEDS_PATH) + " '" + folder.path() + "'";
    return std::system(command.c_str()) == 0;
  }();
  if (!written) {
    std::fprintf(stderr, "make_fuzz_seeds could not write the seeds\n");
    std::exit(1);  // not abort: the folder is still removed on the way out
  }
  return folder;
}

std::string seed(const std::string& name) { return read_file(seeds().file(name)); }

// A 32-bit PICT as writers that store three planes a row make it: 512 empty bytes, the version 2
// header, a clip region, then a DirectBitsRect whose rows are PackBits-coded planes of red, green
// and blue, each row's length in one byte while three planes of the row take at most 250 bytes.
std::string three_plane_pict(unsigned width, unsigned height) {
  std::string file(512, '\0');
  const auto put16 = [&](unsigned value) { file += char(value >> 8), file += char(value); };
  const auto put32 = [&](std::uint32_t value) { put16(value >> 16), put16(value & 0xFFFF); };
  const auto rect = [&] { put16(0), put16(0), put16(height), put16(width); };
  put16(0);
  rect();
  put16(0x0011), put16(0x02FF), put16(0x0C00), put16(0xFFFE), put16(0);
  put32(0x480000), put32(0x480000);
  rect();
  put32(0);
  put16(0x0001), put16(10);
  rect();
  put16(0x009A), put32(0xFF), put16(0x8000 | (4 * width));
  rect();
  put16(0), put16(4), put32(0), put32(0x480000), put32(0x480000);  // version, packing
  put16(16), put16(32), put16(3), put16(8);                        // direct, 32 bits, 3 x 8
  put32(0), put32(0), put32(0);
  rect();
  rect();
  put16(0);
  for (unsigned y = 0; y < height; ++y) {
    std::string packed;
    for (unsigned plane = 0; plane < 3; ++plane) {
      for (unsigned x = 0; x < width; x += 128) {  // literal runs of up to 128 bytes
        const unsigned count = std::min(128u, width - x);
        packed += char(count - 1);
        for (unsigned i = 0; i < count; ++i) packed += char((x + i) * 7 + y * 3 + plane);
      }
    }
    if (3 * width > 250) file += char(packed.size() >> 8);
    file += char(packed.size());
    file += packed;
  }
  if (file.size() % 2) file += '\0';
  put16(0x00FF);
  return file;
}

// Images that cannot pass the gate, whole and with their pixel data cut away: both get the gate's
// line, so the pixels were never decoded (the decoder would have run out of file).
struct OtherKind {
  const char* file_name;
  std::string (*make)();
  std::size_t header_bytes;  // all that is kept of the file the second time
};
void PrintTo(const OtherKind& kind, std::ostream* out) { *out << kind.file_name; }

class OtherKindFile : public testing::TestWithParam<OtherKind> {};

TEST_P(OtherKindFile, IsRefusedByTheGateWithoutDecodingItsPixels) {
  const std::string whole = GetParam().make();
  ASSERT_GT(whole.size(), GetParam().header_bytes);
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  for (const std::string& bytes : {whole, whole.substr(0, GetParam().header_bytes)}) {
    write_file(folder.file(name), bytes);
    const ToolRun run = run_tool({name}, folder.path());
    EXPECT_EQ(run.out, "Unsupported color mode.\n") << name << " of " << bytes.size() << " bytes";
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.exit_status, 1) << name;
    EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OtherKindFile,
    testing::Values(
        // Formats whose decoder never makes an 8-bit image.
        OtherKind{"four-bit.koa", [] { return seed("four-bit.koa"); }, 8},
        OtherKind{"one-bit.wbmp", [] { return seed("one-bit.wbmp"); }, 8},
        OtherKind{"one-bit.xbm", [] { return seed("one-bit.xbm"); }, 64},
        OtherKind{"colour.hdr", [] { return seed("colour.hdr"); }, 128},
        OtherKind{"float.exr", [] { return seed("float.exr"); }, 512},
        OtherKind{"float.pfm", [] { return seed("float.pfm"); }, 32},
        OtherKind{"colour.pcd", [] { return seed("colour.pcd"); }, 2048},
        OtherKind{"colour.raw", [] { return seed("colour.raw"); }, 512},
        OtherKind{"one-bit.pbm", [] { return seed("one-bit.pbm"); }, 16},
        OtherKind{"colour.ppm", [] { return seed("colour.ppm"); }, 16},
        // Formats that can be 8-bit, whose header shows another kind.
        OtherKind{"colour.dds", [] { return seed("colour.dds"); }, 128},
        OtherKind{"colour.rgb", [] { return seed("colour.rgb"); }, 512},
        OtherKind{"colour.iff", [] { return seed("colour.iff"); }, 64},
        OtherKind{"colour.pct", [] { return seed("colour.pct"); }, 700},
        OtherKind{"colour.j2k", [] { return seed("colour.j2k"); }, 80},
        OtherKind{"colour.jp2", [] { return seed("colour.jp2"); }, 200},
        // Its decoder reads these rows' lengths in two bytes and runs off the file, so the file
        // was once refused as cut.
        OtherKind{"three-planes-70-wide.pct", [] { return three_plane_pict(70, 12); }, 700},
        OtherKind{"three-planes-63-wide.pct", [] { return three_plane_pict(63, 12); }, 700},
        OtherKind{"three-planes-90-wide.pct", [] { return three_plane_pict(90, 12); }, 700}),
    [](const testing::TestParamInfo<OtherKind>& info) {
      return test_name_of(info.param.file_name);
    });

// An 8-bit seed changed in one way.
struct ChangedFile {
  const char* file_name;
  std::string (*make)();
};
void PrintTo(const ChangedFile& file, std::ostream* out) { *out << file.file_name; }

// An 8-bit BMP with a grey palette of `colours` entries and `pixels` after it: rows of indices,
// or run-length codes when `compression` is 1.
std::string bmp_file(std::uint32_t width, std::uint32_t height, unsigned colours,
                     std::uint32_t compression, const std::string& pixels) {
  std::string bytes(14 + 40, '\0');
  const std::uint32_t pixels_at = 14 + 40 + 4 * colours;
  bytes[0] = 'B', bytes[1] = 'M';
  put_little_32(bytes, 2, pixels_at + pixels.size());
  put_little_32(bytes, 10, pixels_at);
  put_little_32(bytes, 14, 40);
  put_little_32(bytes, 18, width), put_little_32(bytes, 22, height);
  put_little_16(bytes, 26, 1), put_little_16(bytes, 28, 8);
  put_little_32(bytes, 30, compression);
  put_little_32(bytes, 34, pixels.size());
  put_little_32(bytes, 46, colours);
  for (unsigned i = 0; i < colours; ++i) {
    const char grey = char(i * 255 / (colours - 1));
    bytes += {grey, grey, grey, '\0'};
  }
  return bytes + pixels;
}

const std::string kEndOfBitmap("\x00\x01", 2);

// A 16-colour picture of 8256 x 2097200 pixels in 4 KB: 2000 runs of 255 pixels, then the end.
std::string run_length_bmp_tall() {
  std::string runs;
  for (unsigned i = 0; i < 2000; ++i) runs += {'\xFF', char(i % 16)};
  return bmp_file(8256, 2097200, 16, 1, runs + kEndOfBitmap);
}

// 200 deltas, each skipping 255 columns and 255 rows, then the end.
std::string run_length_bmp_skipping() {
  std::string deltas;
  for (unsigned i = 0; i < 200; ++i) deltas += std::string("\x00\x02\xFF\xFF", 4);
  return bmp_file(30000, 30000, 2, 1, deltas + kEndOfBitmap);
}

// A little-endian TIFF whose first directory holds `entries` (tag, type, count, value or
// offset), then `data`; offsets into `data` start at data_at(entries).
struct TiffEntry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};
std::uint32_t data_at(std::size_t entries) { return std::uint32_t(8 + 2 + 12 * entries + 4); }
std::string tiff_file(const std::vector<TiffEntry>& entries, const std::string& data) {
  std::string bytes = std::string("II*\0", 4) + std::string(4, '\0');
  put_little_32(bytes, 4, 8);
  bytes.append(2, '\0');
  put_little_16(bytes, 8, entries.size());
  for (const TiffEntry& entry : entries) {
    std::string field(12, '\0');
    put_little_16(field, 0, entry.tag), put_little_16(field, 2, entry.type);
    put_little_32(field, 4, entry.count), put_little_32(field, 8, entry.value);
    bytes += field;
  }
  return bytes + std::string(4, '\0') + data;
}
constexpr std::uint16_t kShort = 3, kLong = 4;

// One strip of 8-bit greyscale with no pixel data at all, claiming 32768 x 32768 pixels (122
// bytes with its byte count). `count` < 0 leaves the byte count out.
std::string tiff_without_pixels(std::uint16_t compression, long count) {
  std::vector<TiffEntry> entries = {{256, kLong, 1, 32768}, {257, kLong, 1, 32768},
                                    {258, kShort, 1, 8},    {259, kShort, 1, compression},
                                    {262, kShort, 1, 1},    {273, kLong, 1, 0},
                                    {277, kShort, 1, 1},    {278, kLong, 1, 32768}};
  if (count >= 0) entries.push_back({279, kLong, 1, std::uint32_t(count)});
  entries[5].value = data_at(entries.size());  // the strip starts where the file ends
  return tiff_file(entries, "");
}

// The same with a palette of 256 colours, deflate-coded, and a byte count of 1 GiB.
std::string palette_tiff_without_pixels() {
  std::vector<TiffEntry> entries = {{256, kLong, 1, 32768},    {257, kLong, 1, 32768},
                                    {258, kShort, 1, 8},       {259, kShort, 1, 8},
                                    {262, kShort, 1, 3},       {273, kLong, 1, 0},
                                    {277, kShort, 1, 1},       {278, kLong, 1, 32768},
                                    {279, kLong, 1, 1u << 30}, {320, kShort, 768, 0}};
  std::string colour_map;
  for (unsigned plane = 0; plane < 3; ++plane) {
    for (unsigned i = 0; i < 256; ++i) colour_map += {char(i), char(i)};
  }
  entries[9].value = data_at(entries.size());
  entries[5].value = data_at(entries.size()) + std::uint32_t(colour_map.size());
  return tiff_file(entries, colour_map);
}

// An LZW-coded grey TIFF of 16384 x 16384 pixels in 4096 tiles of 256 x 256, every tile placed
// past the file's end with a byte count of 1 GiB, the file padded to 80 KB: each tile's count is
// capped at the nothing that the file holds from its offset on, where the counts capped only
// together, at the file's size, would let the LZW ratio promise the whole picture.
std::string tiff_with_tiles_past_end() {
  constexpr std::uint32_t kTiles = 4096;
  std::vector<TiffEntry> entries = {{256, kLong, 1, 16384},  {257, kLong, 1, 16384},
                                    {258, kShort, 1, 8},     {259, kShort, 1, 5},
                                    {262, kShort, 1, 1},     {277, kShort, 1, 1},
                                    {322, kShort, 1, 256},   {323, kShort, 1, 256},
                                    {324, kLong, kTiles, 0}, {325, kLong, kTiles, 0}};
  const std::uint32_t arrays_at = data_at(entries.size()), file_size = 80 * 1024;
  entries[8].value = arrays_at, entries[9].value = arrays_at + 4 * kTiles;
  std::string data(file_size - arrays_at, '\0');
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    put_little_32(data, 4 * t, file_size + t);
    put_little_32(data, 4 * (kTiles + t), 1u << 30);
  }
  return tiff_file(entries, data);
}

// A 16 x 16 grey picture with varied values, for files built byte by byte.
GreyPicture varied_picture(unsigned width, unsigned height) {
  return make_picture(width, height,
                      [](unsigned x, unsigned y) { return std::uint8_t((y * 16 + x) * 37 + 11); });
}

// An uncompressed TIFF of `picture` with no byte count, which libtiff then works out itself.
std::string tiff_without_byte_count(const GreyPicture& picture) {
  std::vector<TiffEntry> entries = {{256, kLong, 1, picture.width},
                                    {257, kLong, 1, picture.height},
                                    {258, kShort, 1, 8},
                                    {259, kShort, 1, 1},
                                    {262, kShort, 1, 1},
                                    {273, kLong, 1, 0},
                                    {277, kShort, 1, 1},
                                    {278, kLong, 1, picture.height}};
  entries[5].value = data_at(entries.size());
  return tiff_file(entries, std::string(picture.pixels.begin(), picture.pixels.end()));
}

// A 16 x 16 grey JPEG coded arithmetically: FreeImage's baseline JPEG of a checkerboard of ramps
// (huffman_twin below), recoded by libjpeg-turbo's jpegtran -arithmetic, which keeps its
// coefficients.
std::string arithmetic_jpeg() {
  static const char kBytes[] =
      "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00\xFF\xDB"
      "\x00\x43\x00\x08\x06\x06\x07\x06\x05\x08\x07\x07\x07\x09\x09\x08\x0A\x0C\x14\x0D\x0C\x0B"
      "\x0B\x0C\x19\x12\x13\x0F\x14\x1D\x1A\x1F\x1E\x1D\x1A\x1C\x1C\x20\x24\x2E\x27\x20\x22\x2C"
      "\x23\x1C\x1C\x28\x37\x29\x2C\x30\x31\x34\x34\x34\x1F\x27\x39\x3D\x38\x32\x3C\x2E\x33\x34"
      "\x32\xFF\xC9\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00\xFF\xCC\x00\x06\x00\x10\x10\x05"
      "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFB\x6E\x39\xFA\x3A\x2E\x8A\x77\x37\x6E\xC4\x47"
      "\xCA\xC2\x6A\x39\xC8\xA5\x98\x99\x81\xAB\x6C\xF5\x26\x55\xE8\x39\xA5\xC6\xB5\xC0\x78\x2A"
      "\xAC\x5C\xE9\xBF\xFB\xAA\x36\x92\x63\xC0\x2D\x68\xBC\x92\x18\x94\xAE\x7B\x14\xFF\x00\xA7"
      "\x80\xFF\xD9";
  return std::string(kBytes, sizeof kBytes - 1);
}
GreyPicture checkerboard_of_ramps() {
  return make_picture(16, 16, [](unsigned x, unsigned y) {
    return std::uint8_t((x / 4 + y / 4) % 2 ? 200 : 40 + x + y);
  });
}

// The arithmetic JPEG claiming `width` x `height`, cut `keep` bytes into its scan, or whole.
std::string arithmetic_jpeg_claiming(std::uint32_t width, std::uint32_t height,
                                     std::size_t keep = std::string::npos) {
  std::string bytes = arithmetic_jpeg();
  const std::size_t frame = bytes.find("\xFF\xC9");
  put_big_16(bytes, frame + 5, height), put_big_16(bytes, frame + 7, width);
  return keep == std::string::npos ? bytes : bytes.substr(0, bytes.find("\xFF\xDA") + keep);
}

// A JPEG 2000 file or code stream of a 32 x 32 mid-grey picture with a dark corner, whose image
// and single tile then claim 30000 x 30000 pixels (a JP2 file says so in its header box too): the
// codec keeps 4 bytes a sample for the whole picture before the packets fail to add up.
std::string jpeg2000_claiming_huge(FREE_IMAGE_FORMAT format) {
  const GreyPicture picture =
      make_picture(32, 32, [](unsigned x, unsigned y) { return x < 4 && y < 4 ? 0 : 128; });
  std::string bytes = encode_picture(picture, format, 1);  // lossless
  const std::size_t siz = bytes.find("\xFF\x51");
  for (std::size_t field : {6, 10, 22, 26}) put_big_32(bytes, siz + field, 30000);
  const std::size_t header = bytes.find("ihdr");
  if (header != std::string::npos)
    put_big_32(bytes, header + 4, 30000), put_big_32(bytes, header + 8, 30000);
  return bytes;
}

// FreeImage's files of the small page, patched to claim `width` x `height`.
std::string lying_png(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_PNG);
  put_big_32(bytes, 16, width), put_big_32(bytes, 20, height);
  put_big_32(bytes, 29, crc32_of(bytes.substr(12, 17)));
  return bytes;
}

std::string lying_bmp(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_BMP);
  put_little_32(bytes, 18, width);
  put_little_32(bytes, 22, height);
  return bytes;
}

std::string lying_tiff(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_TIFF);
  std::uint32_t directory = 0;
  std::memcpy(&directory, &bytes[4], 4);  // FreeImage writes little-endian TIFF here
  const unsigned entries = std::uint8_t(bytes[directory]) | std::uint8_t(bytes[directory + 1]) << 8;
  for (unsigned i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    const unsigned tag = std::uint8_t(bytes[entry]) | std::uint8_t(bytes[entry + 1]) << 8;
    if (tag != 256 && tag != 257 && tag != 278) continue;  // width, length, rows per strip
    put_little_16(bytes, entry + 2, 4);                    // LONG
    put_little_32(bytes, entry + 4, 1);
    put_little_32(bytes, entry + 8, tag == 256 ? width : height);
  }
  return bytes;
}

std::string lying_jpeg(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_JPEG);
  const std::size_t frame = bytes.find("\xFF\xC0");
  put_big_16(bytes, frame + 5, height);
  put_big_16(bytes, frame + 7, width);
  return bytes;
}

std::string lying_gif(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_GIF);
  put_little_16(bytes, 6, width);
  put_little_16(bytes, 8, height);
  std::size_t at = 13 + ((bytes[10] & 0x80) ? 3u << ((bytes[10] & 7) + 1) : 0);
  while (bytes[at] == 0x21) {  // skip extensions to the image descriptor
    at += 2;
    while (bytes[at] != 0) at += 1 + std::uint8_t(bytes[at]);
    ++at;
  }
  put_little_16(bytes, at + 5, width);
  put_little_16(bytes, at + 7, height);
  return bytes;
}

std::string lying_pgm(std::uint32_t width, std::uint32_t height) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(1000, '\x80');
}

// Headers that claim a picture far larger than their few hundred bytes could hold.
class LyingHeader : public testing::TestWithParam<ChangedFile> {};

TEST_P(LyingHeader, IsRefusedAsDamagedWithoutAllocatingThePicture) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  const ToolRun run = run_tool({name}, folder.path());
  expect_refused_as_damaged(run, folder, name);
  EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LyingHeader,
    testing::Values(
        // FreeImage's own files, patched.
        ChangedFile{"claims.pgm", [] { return lying_pgm(20000, 20000); }},
        ChangedFile{"claims.png", [] { return lying_png(100000, 100000); }},
        ChangedFile{"claims.bmp", [] { return lying_bmp(30000, 30000); }},
        ChangedFile{"claims.tif", [] { return lying_tiff(60000, 60000); }},
        ChangedFile{"claims.jpg", [] { return lying_jpeg(60000, 60000); }},
        ChangedFile{"claims.gif", [] { return lying_gif(60000, 60000); }},
        // The fuzz seeds, patched.
        ChangedFile{"claims.cut",
                    [] {
                      std::string bytes = seed("grey.cut");
                      put_little_16(bytes, 0, 60000), put_little_16(bytes, 2, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.dds",
                    [] {
                      std::string bytes = seed("eight-bit.dds");
                      put_little_32(bytes, 12, 60000), put_little_32(bytes, 16, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.iff",
                    [] {
                      std::string bytes = seed("grey.iff");
                      const std::size_t header = bytes.find("BMHD") + 8;
                      put_big_16(bytes, header, 60000), put_big_16(bytes, header + 2, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.mng",
                    [] {
                      std::string bytes = seed("grey.mng");
                      const std::size_t chunk = bytes.find("IHDR");
                      put_big_32(bytes, chunk + 4, 60000), put_big_32(bytes, chunk + 8, 60000);
                      put_big_32(bytes, chunk + 17, crc32_of(bytes.substr(chunk, 17)));
                      return bytes;
                    }},
        ChangedFile{"claims.pcx",
                    [] {
                      std::string bytes = seed("grey.pcx");
                      put_little_16(bytes, 8, 60000), put_little_16(bytes, 10, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.pct",
                    [] {
                      std::string bytes = seed("grey.pct");
                      const std::size_t bounds = bytes.find(std::string("\x00\x98", 2), 512) + 4;
                      put_big_16(bytes, bounds + 4, 30000), put_big_16(bytes, bounds + 6, 30000);
                      return bytes;
                    }},
        ChangedFile{"claims.psd",
                    [] {
                      std::string bytes = seed("grey.psd");
                      put_big_32(bytes, 14, 60000), put_big_32(bytes, 18, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.ras",
                    [] {
                      std::string bytes = seed("grey-rle.ras");
                      put_big_32(bytes, 4, 60000), put_big_32(bytes, 8, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.sgi",
                    [] {
                      std::string bytes = seed("grey.sgi");
                      put_big_16(bytes, 6, 60000), put_big_16(bytes, 8, 60000);
                      return bytes;
                    }},
        ChangedFile{"claims.tga",
                    [] {
                      std::string bytes = seed("grey-rle.tga");
                      put_little_16(bytes, 12, 60000), put_little_16(bytes, 14, 60000);
                      return bytes;
                    }},
        // Features that no byte count bounds, believed up to the allowance only: a
        // run-length BMP of 64 bytes that ends at once, one of 4 KB that ends early,
        // one that skips with deltas.
        ChangedFile{"ends-at-once-64-bytes.bmp",
                    [] { return bmp_file(30000, 30000, 2, 1, kEndOfBitmap); }},
        ChangedFile{"ends-early-16-colours.bmp", run_length_bmp_tall},
        ChangedFile{"skips-with-deltas.bmp", run_length_bmp_skipping},
        // TIFF byte counts are capped at the bytes the file has: one that says 1 GiB,
        // none at all, one that libtiff replaces by its own estimate (0), and a
        // deflate-coded palette one.
        ChangedFile{"strip-counts-1-gib.tif", [] { return tiff_without_pixels(1, 1L << 30); }},
        ChangedFile{"no-strip-counts.tif", [] { return tiff_without_pixels(1, -1); }},
        ChangedFile{"strip-count-bogus.tif", [] { return tiff_without_pixels(1, 0); }},
        ChangedFile{"palette-deflate-counts-1-gib.tif", palette_tiff_without_pixels},
        ChangedFile{"tiles-past-end.tif", tiff_with_tiles_past_end},
        // Arithmetic JPEG, believed up to the allowance only: cut inside its scan's header, and
        // whole (its decoder makes up the zeros it lacks at the end of a scan, without a warning).
        ChangedFile{"arithmetic-cut-in-scan-header.jpg",
                    [] { return arithmetic_jpeg_claiming(30000, 30000, 6); }},
        ChangedFile{"arithmetic-claims.jpg", [] { return arithmetic_jpeg_claiming(30000, 30000); }},
        // JPEG 2000 whose image and tile claim 30000 x 30000.
        ChangedFile{"claims.jp2", [] { return jpeg2000_claiming_huge(FIF_JP2); }},
        ChangedFile{"claims.j2k", [] { return jpeg2000_claiming_huge(FIF_J2K); }}),
    [](const testing::TestParamInfo<ChangedFile>& info) {
      return test_name_of(info.param.file_name);
    });

TEST(TooLargeImage, IsRefusedBeforeDecodingWithOneLine) {
  // A PNG of 60000 x 60000 pixels: 450 MB of rows at a bit a pixel, which 440 KB can hold at
  // deflate's ratio (the bytes past its end count as the file's), so only memory stands in the way
  // of its 3.6 GB bitmap; the run gets 2 GiB of address space, which a sanitized build cannot
  // start in.
#ifdef BILEVELIZE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  const std::string bytes = lying_png(60000, 60000) + std::string(440 * 1024, '\0');
  ScratchFolder folder;
  write_file(folder.file("huge.png"), bytes);
  ToolRunOptions options;
  options.memory_limit = 2L << 30;
  const ToolRun run = run_tool({"huge.png"}, folder.path(), options);
  EXPECT_EQ(run.out, "Image \"huge.png\" is too large for this machine's memory.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib);
}

// An 8-bit ZSoft PCX of `picture` with a grey palette: lines of an even number of bytes, stored
// as they are (encoding 0) or in runs (encoding 1: a byte with its two top bits set repeats the
// next by its low six bits; here every run is one byte long).
std::string pcx_file(const GreyPicture& picture, bool run_length) {
  std::string bytes(128, '\0');
  const unsigned line_bytes = (picture.width + 1) / 2 * 2;
  bytes[0] = '\x0A', bytes[1] = 5, bytes[2] = char(run_length), bytes[3] = 8;
  put_little_16(bytes, 8, picture.width - 1), put_little_16(bytes, 10, picture.height - 1);
  put_little_16(bytes, 12, 72), put_little_16(bytes, 14, 72);
  bytes[65] = 1;  // one plane
  put_little_16(bytes, 66, line_bytes);
  put_little_16(bytes, 68, 2);  // greyscale
  for (unsigned y = 0; y < picture.height; ++y) {
    for (unsigned x = 0; x < line_bytes; ++x) {
      const std::uint8_t value = x < picture.width ? picture.at(x, y) : 0;
      if (run_length && (value & 0xC0) == 0xC0) bytes += '\xC1';
      bytes += char(value);
    }
  }
  bytes += '\x0C';
  for (unsigned i = 0; i < 256; ++i) bytes += {char(i), char(i), char(i)};
  return bytes;
}

// A GIF of `picture` with a grey global palette, its rows in the four passes' order when
// interlaced. Every pixel is a 9-bit literal code, with a clear code every 250 of them so that
// codes never grow.
std::string gif_file(const GreyPicture& picture, bool interlaced) {
  std::string bytes = "GIF89a";
  const auto put16 = [&](unsigned value) { bytes += {char(value), char(value >> 8)}; };
  put16(picture.width), put16(picture.height);
  bytes += {'\xF7', '\0', '\0'};  // a global table of 256 colours
  for (unsigned i = 0; i < 256; ++i) bytes += {char(i), char(i), char(i)};
  bytes += '\x2C';
  put16(0), put16(0), put16(picture.width), put16(picture.height);
  bytes += {interlaced ? '\x40' : '\0', '\x08'};  // then the minimum code size
  std::vector<unsigned> rows;
  const unsigned first[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (unsigned pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
    for (unsigned y = interlaced ? first[pass] : 0; y < picture.height;
         y += interlaced ? step[pass] : 1)
      rows.push_back(y);
  }
  std::vector<unsigned> codes = {256};
  for (unsigned y : rows) {
    for (unsigned x = 0; x < picture.width; ++x) {
      if (codes.size() % 251 == 0) codes.push_back(256);
      codes.push_back(picture.at(x, y));
    }
  }
  codes.push_back(257);
  std::string data;
  std::uint32_t bits = 0;
  unsigned count = 0;
  for (unsigned code : codes) {
    bits |= code << count;
    for (count += 9; count >= 8; count -= 8, bits >>= 8) data += char(bits);
  }
  if (count > 0) data += char(bits);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    bytes += char(block.size()) + block;
  }
  return bytes + '\0' + ';';
}

// Files whose decoder would fill in or skip data and report success.
class DamagedData : public testing::TestWithParam<ChangedFile> {};

TEST_P(DamagedData, IsRefusedAsDamaged) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  expect_refused_as_damaged(run_tool({name}, folder.path()), folder, name);
}

// The JPEG seed with its entropy-coded data cut in the middle and the end marker after it.
std::string jpeg_scan_cut_short() {
  std::string bytes = seed("grey.jpg");
  const std::size_t scan = bytes.find("\xFF\xDA");
  const std::size_t data =
      scan + 2 + (std::uint8_t(bytes[scan + 2]) << 8 | std::uint8_t(bytes[scan + 3]));
  return bytes.substr(0, data + (bytes.size() - 2 - data) / 2) + "\xFF\xD9";
}

// The 8-bit PCX seed's pixel data starts at byte 128, in runs that end with each 20-byte line.
std::string pcx_run_past_line() {
  std::string bytes = seed("grey.pcx");
  bytes[128] = char(0xC0 | 40);  // a run of 40 bytes in a line of 20
  return bytes;
}

// CUT lines: a 2-byte length, runs, and a zero count that ends the line.
std::string cut_file(unsigned width, unsigned height, const std::string& lines) {
  std::string bytes;
  put_little_16(bytes.append(2, '\0'), 0, width);
  put_little_16(bytes.append(2, '\0'), 2, height);
  return bytes + std::string(4, '\0') + lines;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DamagedData,
    testing::Values(
        // libtiff fails on a strip, and the decoder goes on with what its buffer held.
        ChangedFile{"strip-fails.tif",
                    [] {
                      std::string bytes = encode_picture(
                          make_picture(64, 64, [](unsigned x, unsigned y) { return x * y; }),
                          FIF_TIFF, TIFF_DEFLATE);
                      for (std::size_t i = 8; i < 40; ++i) bytes[i] = char(0x5A);
                      return bytes;
                    }},
        ChangedFile{"data-segment-ends-early.jpg", jpeg_scan_cut_short},
        ChangedFile{"cut-in-pixels.pcx", [] { return seed("grey.pcx").substr(0, 200); }},
        // A FORM size that ends inside the colour map's chunk, before the body: the decoder's
        // count of what is left wraps round, and it reads on.
        ChangedFile{"form-size-short-of-its-chunks.iff",
                    [] {
                      std::string bytes = seed("grey.iff");
                      put_big_32(bytes, 4, 4 + 28 + 8);  // "ILBM", the header's chunk, 8 bytes
                      return bytes;
                    }},
        ChangedFile{"palette-cut-away.pcx",
                    [] {
                      const std::string bytes = seed("grey.pcx");
                      return bytes.substr(0, bytes.size() - 300);
                    }},
        ChangedFile{"run-past-line.pcx", pcx_run_past_line},
        ChangedFile{"pixels-inside-palette.bmp",
                    [] {
                      std::string bytes = seed("grey.bmp");
                      put_little_32(bytes, 10, 54 + 4 * 100);  // the 256 colours end at 1078
                      return bytes;
                    }},
        ChangedFile{"last-row-cut.dds",
                    [] {
                      const std::string bytes = seed("eight-bit.dds");
                      return bytes.substr(0, bytes.size() - 5);
                    }},
        ChangedFile{"masks-beyond-eight-bits.dds",
                    [] {
                      std::string bytes = seed("colour.dds");
                      put_little_32(bytes, 88, 8);  // a 24-bit surface claiming 8 bits
                      return bytes;
                    }},
        // Zero counts that end more lines than the image has, moving the decoder's row pointer
        // below the bitmap; a line that ends before its width, which does the same.
        ChangedFile{"lines-past-the-last.cut",
                    [] {
                      return cut_file(4, 2,
                                      std::string(9, '\0') + "\x84\x10" + std::string(3, '\0'));
                    }},
        ChangedFile{"short-line.cut",
                    [] {
                      // 2 pixels, then 4, then 2 more that the decoder writes below the bitmap.
                      return cut_file(4, 2,
                                      std::string("\x82\x10\0\0\0\x84\x10\0\0\0\x82\x20", 12));
                    }},
        // Valid files that the library decodes wrongly: uncompressed PCX (it takes 2 x line - 1
        // bytes a line), and interlaced GIFs of 2 to 4 rows (it fills only the first row).
        ChangedFile{"uncompressed.pcx", [] { return pcx_file(varied_picture(16, 16), false); }},
        ChangedFile{"interlaced-2-rows.gif", [] { return gif_file(varied_picture(20, 2), true); }},
        ChangedFile{"interlaced-3-rows.gif", [] { return gif_file(varied_picture(20, 3), true); }},
        ChangedFile{"interlaced-4-rows.gif", [] { return gif_file(varied_picture(20, 4), true); }}),
    [](const testing::TestParamInfo<ChangedFile>& info) {
      return test_name_of(info.param.file_name);
    });

// A valid file built byte by byte, and the picture it holds.
struct ExactFile {
  const char* file_name;
  std::string (*make)();
  GreyPicture (*picture)();
};
void PrintTo(const ExactFile& file, std::ostream* out) { *out << file.file_name; }

// Files of the kinds that the checks above refuse when they lie or the library misdecodes them,
// whole and valid: each gets its picture's exact threshold, and every pixel on its side of it.
class ExactFileOfACheckedKind : public testing::TestWithParam<ExactFile> {};

TEST_P(ExactFileOfACheckedKind, GetsTheExactThresholdAndPixels) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make());
  const ToolRun run = run_tool({name}, folder.path());
  const GreyPicture picture = GetParam().picture();
  const int threshold = reference_threshold(picture);
  // The library's warnings may come first, in their frames.
  const std::string line = "threshold=" + std::to_string(threshold) + "\n";
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), line.size())), line) << name;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.exit_status, 0) << name;
  const BilevelPicture result = read_bilevel_tiff(folder.file("filtered.tif"));
  ASSERT_TRUE(result.readable) << name;
  ASSERT_EQ(result.width, picture.width) << name;
  ASSERT_EQ(result.height, picture.height) << name;
  EXPECT_EQ(pixels_unlike(result, picture, threshold), 0u) << name;
}

GreyPicture varied_16_by_16() { return varied_picture(16, 16); }

INSTANTIATE_TEST_SUITE_P(
    Formats, ExactFileOfACheckedKind,
    testing::Values(
        ExactFile{"run-length.pcx", [] { return pcx_file(varied_16_by_16(), true); },
                  varied_16_by_16},
        ExactFile{"interlaced-1-row.gif", [] { return gif_file(varied_picture(20, 1), true); },
                  [] { return varied_picture(20, 1); }},
        ExactFile{"interlaced-5-rows.gif", [] { return gif_file(varied_picture(20, 5), true); },
                  [] { return varied_picture(20, 5); }},
        ExactFile{"interlaced-9-rows.gif", [] { return gif_file(varied_picture(20, 9), true); },
                  [] { return varied_picture(20, 9); }},
        ExactFile{"not-interlaced-4-rows.gif",
                  [] { return gif_file(varied_picture(20, 4), false); },
                  [] { return varied_picture(20, 4); }},
        // libtiff works out the byte count that the file leaves out.
        ExactFile{"no-byte-count.tif", [] { return tiff_without_byte_count(varied_16_by_16()); },
                  varied_16_by_16}),
    [](const testing::TestParamInfo<ExactFile>& info) {
      return test_name_of(info.param.file_name);
    });

// A lossless recoding: the arithmetic JPEG gives what its Huffman-coded original gives.
TEST(ArithmeticJpeg, GivesWhatItsHuffmanCodedOriginalGives) {
  ScratchFolder folder;
  write_file(folder.file("huffman.jpg"), encode_picture(checkerboard_of_ramps(), FIF_JPEG));
  const ToolRun huffman = run_tool({"huffman.jpg"}, folder.path());
  ASSERT_EQ(huffman.exit_status, 0) << huffman.out;
  const BilevelPicture expected = read_bilevel_tiff(folder.file("filtered.tif"));
  write_file(folder.file("arithmetic.jpg"), arithmetic_jpeg());
  const ToolRun arithmetic = run_tool({"arithmetic.jpg"}, folder.path());
  EXPECT_EQ(arithmetic.out, huffman.out);
  EXPECT_EQ(arithmetic.err, "");
  EXPECT_EQ(arithmetic.exit_status, 0);
  const BilevelPicture result = read_bilevel_tiff(folder.file("filtered.tif"));
  ASSERT_TRUE(expected.readable && result.readable);
  EXPECT_EQ(result.white, expected.white);
}

// A run-length BMP that ends at once holds any picture: it is believed up to the allowance of
// 64 Mi pixels, the rest of which the decoder fills with the first colour, and no further.
TEST(RunLengthBmpEndingAtOnce, IsBelievedUpToTheAllowance) {
  ScratchFolder folder;
  write_file(folder.file("allowance.bmp"), bmp_file(8192, 8192, 2, 1, kEndOfBitmap));
  const ToolRun within = run_tool({"allowance.bmp"}, folder.path());
  EXPECT_EQ(within.out, "threshold=-1\n");
  EXPECT_EQ(within.exit_status, 0);
  const BilevelPicture result = read_bilevel_tiff(folder.file("filtered.tif"));
  EXPECT_TRUE(result.readable && result.width == 8192 && result.height == 8192);
  ASSERT_EQ(std::remove(folder.file("filtered.tif").c_str()), 0);

  write_file(folder.file("beyond.bmp"), bmp_file(8192, 8193, 2, 1, kEndOfBitmap));
  const ToolRun beyond = run_tool({"beyond.bmp"}, folder.path());
  EXPECT_EQ(beyond.out, "File \"beyond.bmp\" not found.\n");
  EXPECT_EQ(beyond.exit_status, 1);
  EXPECT_LT(beyond.peak_memory_kib, kSmallPeakMemoryKib);
  EXPECT_FALSE(file_exists(folder.file("filtered.tif")));
}

// Files that once crashed a decoder, made it loop at the end of the file or allocate gigabytes,
// loaded in this very process, with no sandbox around the library: the format's own checks
// refuse each one before its decoder runs (a crash or hang here fails the whole test program).
// The README of tests/regressions/ says which ("in process"), and whether as damaged or as an
// image of another kind.
std::vector<RegressionCase> refused_before_decoding() {
  std::vector<RegressionCase> cases;
  for (const RegressionCase& regression : regression_table())
    if (regression.in_process != "no") cases.push_back(regression);
  return cases;
}

class LibraryFaultInProcess : public testing::TestWithParam<RegressionCase> {};

TEST_P(LibraryFaultInProcess, IsRefusedBeforeTheDecoderRuns) {
  const std::string path = regressions_folder() + "/" + GetParam().file;
  ASSERT_TRUE(file_exists(path)) << path;
  ASSERT_TRUE(GetParam().in_process == "refused" || GetParam().in_process == "other kind")
      << "in process: " << GetParam().in_process;
  FIBITMAP* image = load_image(path.c_str(), 0);
  if (GetParam().in_process == "other kind") {
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(is_8bit_standard_bitmap(image));
    FreeImage_Unload(image);
  } else {
    EXPECT_EQ(image, nullptr);
    if (image != nullptr) FreeImage_Unload(image);
  }
}

INSTANTIATE_TEST_SUITE_P(Regressions, LibraryFaultInProcess,
                         testing::ValuesIn(refused_before_decoding()),
                         [](const testing::TestParamInfo<RegressionCase>& info) {
                           return test_name_of(info.param.file);
                         });

// A PSB (the large PSD) of 1 x 1 grey whose section lengths, read from the file, reach far past
// it: the format's checks add each to an offset only after checking it against the file (UBSan,
// in the sanitizer run, reports a sum that overflows). Loaded in this process, as the fuzz target
// loads files: only lengths that the decoder itself survives.
std::string psb_with_lengths(std::uint32_t colour_data, std::uint32_t resources,
                             std::uint64_t layers) {
  std::string bytes("8BPS\0\2\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0\1\0\x08\0\1", 26);
  bytes.resize(26 + 4);
  put_big_32(bytes, 26, colour_data);
  bytes.resize(30 + 4);
  put_big_32(bytes, 30, colour_data == 0 ? resources : 0);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(char(layers >> shift));
  bytes += std::string("\0\1\0\0\0\2\x01\x00", 8);
  return bytes;
}

TEST(PsdSectionLengths, PastTheFileAreRefusedWithoutOverflowingTheOffsets) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A layer length of 2^64 - 16 makes the decoder's offset wrap round to the header, which it
  // would then decode as an image.
  for (const Case& c : {Case{"layers", psb_with_lengths(0, 0, 0x7fffffffffffffffu)},
                        Case{"layers wrapping round", psb_with_lengths(0, 0, 0xfffffffffffffff0u)},
                        Case{"resources", psb_with_lengths(0, 0xffffffffu, 0)}}) {
    ScratchFolder folder;
    write_file(folder.file("lengths.psb"), c.bytes);
    testing::internal::CaptureStdout();
    FIBITMAP* image = load_image(folder.file("lengths.psb").c_str(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(image, nullptr) << c.name;
    if (image != nullptr) FreeImage_Unload(image);
    EXPECT_NE(printed.find("not found."), std::string::npos) << c.name << ": " << printed;
  }
}

TEST(HarmlessWarning, ExtraneousBytesBeforeAJpegMarkerStillGiveAThreshold) {
  std::string bytes = seed("grey.jpg");
  const std::size_t table = bytes.find("\xFF\xDB");
  bytes.insert(table, "\x12\x34\x56");
  ScratchFolder folder;
  write_file(folder.file("extraneous.jpg"), bytes);
  const ToolRun run = run_tool({"extraneous.jpg"}, folder.path());
  EXPECT_NE(run.out.find("extraneous bytes before marker"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("threshold="), std::string::npos) << run.out;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
