// What the loader knows format by format: images that can never pass the 8-bit gate are refused
// without their pixels being decoded, headers that promise more than their file can hold are
// refused before any pixel memory is taken, and files whose decoder skipped or made up data are
// refused as damaged, while harmless warnings are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "binarisation/binarisation.h"
#include "tests/support.h"
#include "tool/tool.h"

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

void put_big_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value >> 8);
  bytes[at + 1] = char(value);
}
void put_big_32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
}
void put_little_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value);
  bytes[at + 1] = char(value >> 8);
}
void put_little_32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

std::string test_name_of(const std::string& file_name) {
  std::string name = file_name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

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

// A refused file: the not-found line last, no threshold, no output, nothing on standard error.
void expect_refused_as_damaged(const ToolRun& run, const ScratchFolder& folder,
                               const std::string& name) {
  const std::string line = "File \"" + name + "\" not found.\n";
  EXPECT_GE(run.out.size(), line.size()) << name;
  if (run.out.size() >= line.size()) {
    EXPECT_EQ(run.out.substr(run.out.size() - line.size()), line) << name << ":\n" << run.out;
  }
  EXPECT_EQ(run.out.find("threshold="), std::string::npos) << name;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.exit_status, 1) << name;
  EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << name;
}

// An 8-bit seed changed in one way.
struct ChangedFile {
  const char* file_name;
  std::string (*make)();
};
void PrintTo(const ChangedFile& file, std::ostream* out) { *out << file.file_name; }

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
    testing::Values(ChangedFile{"claims.cut",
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
                                  put_big_16(bytes, header, 60000),
                                      put_big_16(bytes, header + 2, 60000);
                                  return bytes;
                                }},
                    ChangedFile{"claims.mng",
                                [] {
                                  std::string bytes = seed("grey.mng");
                                  const std::size_t chunk = bytes.find("IHDR");
                                  put_big_32(bytes, chunk + 4, 60000),
                                      put_big_32(bytes, chunk + 8, 60000);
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
                                  const std::size_t bounds =
                                      bytes.find(std::string("\x00\x98", 2), 512) + 4;
                                  put_big_16(bytes, bounds + 4, 30000),
                                      put_big_16(bytes, bounds + 6, 30000);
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
                                }}),
    [](const testing::TestParamInfo<ChangedFile>& info) {
      return test_name_of(info.param.file_name);
    });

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
                    }}),
    [](const testing::TestParamInfo<ChangedFile>& info) {
      return test_name_of(info.param.file_name);
    });

// Files that once crashed a decoder, made it loop at the end of the file or allocate gigabytes,
// loaded in this very process, with no sandbox around the library: the format's own checks
// refuse each one before its decoder runs (a crash or hang here fails the whole test program).
struct LibraryFault {
  const char* file_name;
  bool other_kind;  // refused by the gate as an image of another kind, not as damaged
};
void PrintTo(const LibraryFault& fault, std::ostream* out) { *out << fault.file_name; }

class LibraryFaultInProcess : public testing::TestWithParam<LibraryFault> {};

TEST_P(LibraryFaultInProcess, IsRefusedBeforeTheDecoderRuns) {
  const std::string path =
      std::string(BILEVELIZE_SOURCE_DIR) + "/tests/regressions/" + GetParam().file_name;
  ASSERT_TRUE(file_exists(path)) << path;
  FIBITMAP* image = load_image(path.c_str(), 0);
  if (GetParam().other_kind) {
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(is_8bit_standard_bitmap(image));
    FreeImage_Unload(image);
  } else {
    EXPECT_EQ(image, nullptr);
    if (image != nullptr) FreeImage_Unload(image);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regressions, LibraryFaultInProcess,
    testing::Values(LibraryFault{"cut-tiny-file-claims-huge-image.cut", false},
                    LibraryFault{"cut-zero-count-moves-row-pointer.cut", false},
                    LibraryFault{"dds-negative-width-throws-past-library.dds", false},
                    LibraryFault{"dds-tiny-file-claims-huge-image.dds", false},
                    LibraryFault{"ico-negative-height-reads-past-bitmap.ico", false},
                    LibraryFault{"iff-form-size-past-end-loops.iff", false},
                    LibraryFault{"iff-pbm-no-op-run-loops-at-end.lbm", false},
                    LibraryFault{"iff-pbm-run-past-row.lbm", false},
                    LibraryFault{"iff-tiny-file-claims-huge-image.lbm", false},
                    LibraryFault{"jng-empty-chunk-loops-at-end.jng", false},
                    LibraryFault{"jng-huge-chunk-leaks-previous-chunk.jng", false},
                    LibraryFault{"mng-tiny-file-claims-huge-image.mng", false},
                    LibraryFault{"pcx-tiny-file-claims-huge-image.pcx", false},
                    LibraryFault{"pict-16-bit-run-past-bitmap.pct", true},
                    LibraryFault{"pict-colour-table-past-256-entries.pct", false},
                    LibraryFault{"pict-jpeg-search-loops-at-end.pct", false},
                    LibraryFault{"pict-packed-row-past-bitmap.pct", false},
                    LibraryFault{"pict-pattern-colour-table-past-256-entries.pct", false},
                    LibraryFault{"pict-tiny-file-claims-huge-image.pct", false},
                    LibraryFault{"pict-version-scan-loops-at-end.pct", false},
                    LibraryFault{"pict-zero-bit-pixmap-colour-table-on-stack.pct", false},
                    LibraryFault{"psd-rle-run-past-row.psd", false},
                    LibraryFault{"psd-sample-depth-wider-than-row.psd", false},
                    LibraryFault{"psd-thumbnail-rows-loop-at-end.psd", false},
                    LibraryFault{"ras-colour-map-through-null-palette.ras", false},
                    LibraryFault{"ras-height-past-16-bits-loops.ras", false},
                    LibraryFault{"ras-row-offset-overflow.ras", false},
                    LibraryFault{"ras-tiny-file-claims-huge-image.ras", false},
                    LibraryFault{"sgi-tiny-file-claims-huge-image.sgi", false},
                    LibraryFault{"wbmp-two-bytes-loops-at-end.wbmp", true},
                    LibraryFault{"xbm-declaration-then-end-loops.xbm", true},
                    LibraryFault{"xbm-raster-length-overflow.xbm", true}),
    [](const testing::TestParamInfo<LibraryFault>& info) {
      return test_name_of(info.param.file_name);
    });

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
