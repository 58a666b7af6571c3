// Every format that FreeImage reads, end to end: the built tool on the valid files that
// make_fuzz_seeds writes, one or more per format, each with the outcome it must get. No valid file
// may be refused as damaged by the tool's own checks, nor print anything on standard error.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/seed_picture.h"
#include "tests/support.h"

namespace {

enum class Outcome {
  kExactThreshold,  // 8-bit, kept exactly: the seed picture's threshold and its exact rendering
  kSomeThreshold,   // 8-bit but not the seed's exact indices (lossy coding, a palette of its own
                    // order): a threshold line and a 1-bit result of the picture's size
  kUnsupported,     // colour, 1-, 4- or 16-bit, floating point: "Unsupported color mode."
  kLibraryRefuses,  // valid, but the library's decoder refuses it with `library_message`
};

struct FormatSeed {
  const char* file_name;
  FREE_IMAGE_FORMAT format;  // the format the file is written in
  Outcome outcome;
  unsigned width = kSeedWidth, height = kSeedHeight;
  const char* library_message = nullptr;
};
void PrintTo(const FormatSeed& seed, std::ostream* out) { *out << seed.file_name; }

constexpr Outcome kExact = Outcome::kExactThreshold, kSome = Outcome::kSomeThreshold,
                  kUnsupported = Outcome::kUnsupported;

const FormatSeed kSeeds[] = {
    {"grey.bmp", FIF_BMP, kExact},
    {"grey-rle-eob.bmp", FIF_BMP, kExact},
    // The library's reader refuses the run-length BMP that its own writer makes (see
    // fuzz/make_seeds.cpp); the decoder is shown it without the last end-of-line.
    {"grey-rle.bmp", FIF_BMP, kExact},
    {"grey-v5.bmp", FIF_BMP, kExact},  // refused by the library, read through a view
    {"one-bit.bmp", FIF_BMP, kUnsupported},
    {"four-bit.bmp", FIF_BMP, kUnsupported},
    {"grey.ico", FIF_ICO, kExact, 32, 32},
    {"colour.ico", FIF_ICO, kUnsupported, 32, 32},
    {"grey.jpg", FIF_JPEG, kSome},
    {"grey-progressive.jpg", FIF_JPEG, kSome},
    {"colour.jpg", FIF_JPEG, kUnsupported},
    {"grey.jng", FIF_JNG, kSome},
    {"colour.jng", FIF_JNG, kUnsupported},
    {"four-bit.koa", FIF_KOALA, kUnsupported, 320, 200},
    {"grey.iff", FIF_IFF, kExact},
    {"grey.lbm", FIF_IFF, kExact},
    {"colour.iff", FIF_IFF, kUnsupported},
    {"grey.mng", FIF_MNG, kExact},
    {"colour.mng", FIF_MNG, kUnsupported},
    {"one-bit-text.pbm", FIF_PBM, kUnsupported},
    {"one-bit.pbm", FIF_PBMRAW, kUnsupported},
    {"colour.pcd", FIF_PCD, kUnsupported, 768, 512},
    {"grey.pcx", FIF_PCX, kExact},
    {"colour.pcx", FIF_PCX, kUnsupported},
    {"grey-text.pgm", FIF_PGM, kExact},
    {"grey.pgm", FIF_PGMRAW, kExact},
    {"grey16.pgm", FIF_PGMRAW, kUnsupported},
    {"grey.png", FIF_PNG, kExact},
    {"colour.png", FIF_PNG, kUnsupported},
    {"grey16.png", FIF_PNG, kUnsupported},
    {"colour-text.ppm", FIF_PPM, kUnsupported},
    {"colour.ppm", FIF_PPMRAW, kUnsupported},
    {"grey.ras", FIF_RAS, kExact},
    {"grey-rle.ras", FIF_RAS, kExact},
    {"grey-256-colours.ras", FIF_RAS, kExact},  // refused by the library, read through a view
    {"colour.ras", FIF_RAS, kUnsupported},
    {"grey.tga", FIF_TARGA, kExact},
    {"grey-rle.tga", FIF_TARGA, kExact},
    {"colour.tga", FIF_TARGA, kUnsupported},
    {"grey-none.tif", FIF_TIFF, kExact},
    {"grey-tiled.tif", FIF_TIFF, kExact},  // refused by the library, read through a view
    {"grey-lzw.tif", FIF_TIFF, kExact},
    {"grey-deflate.tif", FIF_TIFF, kExact},
    {"grey-packbits.tif", FIF_TIFF, kExact},
    {"grey-jpeg.tif", FIF_TIFF, kSome},
    {"colour.tif", FIF_TIFF, kUnsupported},
    {"grey16.tif", FIF_TIFF, kUnsupported},
    {"one-bit.wbmp", FIF_WBMP, kUnsupported},
    {"grey.psd", FIF_PSD, kExact},
    {"colour.psd", FIF_PSD, kUnsupported},
    {"grey.cut", FIF_CUT, kExact},
    {"one-bit.xbm", FIF_XBM, kUnsupported},
    // The XPM reader numbers the colours in its own order, so the indices are not the seed's.
    {"grey.xpm", FIF_XPM, kSome},
    {"colour.xpm", FIF_XPM, kUnsupported, 32, 32},
    {"eight-bit.dds", FIF_DDS, kExact},
    {"colour.dds", FIF_DDS, kUnsupported},
    {"grey.gif", FIF_GIF, kExact},
    {"one-bit.gif", FIF_GIF, kUnsupported},
    {"colour.hdr", FIF_HDR, kUnsupported},
    {"grey.sgi", FIF_SGI, kExact},
    {"grey-rle.sgi", FIF_SGI, kExact},
    {"colour.rgb", FIF_SGI, kUnsupported},
    {"float.exr", FIF_EXR, kUnsupported},
    {"colour.exr", FIF_EXR, kUnsupported},
    {"grey.j2k", FIF_J2K, kExact, 32, 32},
    {"colour.j2k", FIF_J2K, kUnsupported, 32, 32},
    {"grey.jp2", FIF_JP2, kExact, 32, 32},
    {"colour.jp2", FIF_JP2, kUnsupported, 32, 32},
    {"float.pfm", FIF_PFM, kUnsupported},
    {"colour.pfm", FIF_PFM, kUnsupported},
    {"grey.pct", FIF_PICT, kExact},
    {"colour.pct", FIF_PICT, kUnsupported},
    {"colour.raw", FIF_RAW, kUnsupported, 24, 22},
    {"colour.webp", FIF_WEBP, kUnsupported},
    // FreeImage as Debian builds it reads no JPEG XR file (see fuzz/make_seeds.cpp); jxrlib's own
    // decoder reads this one.
    {"grey.jxr", FIF_JXR, Outcome::kLibraryRefuses, 32, 32, "Unsupported format"},
};

// The format as the tool identifies the file, by content, else by name. FreeImage's six PNM
// formats share one reader, whose signature test takes any PNM file, so identification by content
// names them all PBM.
FREE_IMAGE_FORMAT identified_format(const FormatSeed& seed) {
  switch (seed.format) {
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return FIF_PBM;
    default:
      return seed.format;
  }
}

// The seeds, written once for the whole suite.
class EverySeed : public testing::TestWithParam<FormatSeed> {
 public:
  static void SetUpTestSuite() {
    seeds_ = new ScratchFolder;
    const std::string command = std::string(MAKE_FUZZ_SEEDS_PATH) + " '" + seeds_->path() + "'";
    seeds_written_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete seeds_;
    seeds_ = nullptr;
  }

 protected:
  static ScratchFolder* seeds_;
  static bool seeds_written_;
};
ScratchFolder* EverySeed::seeds_ = nullptr;
bool EverySeed::seeds_written_ = false;

// The seed picture as a viewer shows it, rows from the top.
GreyPicture seed_picture(unsigned width, unsigned height) {
  return make_picture(width, height,
                      [height](unsigned x, unsigned y) { return seed_byte(x, height - 1 - y); });
}

TEST_P(EverySeed, IsIdentifiedAsItsFormat) {
  ASSERT_TRUE(seeds_written_);
  const std::string path = seeds_->file(GetParam().file_name);
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str());
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  EXPECT_EQ(format, identified_format(GetParam())) << FreeImage_GetFormatFromFIF(format);
}

TEST_P(EverySeed, GetsItsOutcomeWithNothingOnStandardError) {
  ASSERT_TRUE(seeds_written_);
  const FormatSeed& seed = GetParam();
  const std::string path = seeds_->file(seed.file_name);
  ScratchFolder folder;
  const ToolRun run = run_tool({path}, folder.path());
  EXPECT_EQ(run.err, "");
  const std::string output = folder.file("filtered.tif");
  switch (seed.outcome) {
    case Outcome::kExactThreshold: {
      const GreyPicture picture = seed_picture(seed.width, seed.height);
      const int threshold = reference_threshold(picture);
      EXPECT_EQ(run.out, "threshold=" + std::to_string(threshold) + "\n");
      EXPECT_EQ(run.exit_status, 0);
      const BilevelPicture result = read_bilevel_tiff(output);
      ASSERT_TRUE(result.readable);
      ASSERT_EQ(result.width, seed.width);
      ASSERT_EQ(result.height, seed.height);
      unsigned wrong = 0;
      for (unsigned y = 0; y < seed.height; ++y) {
        for (unsigned x = 0; x < seed.width; ++x) {
          const bool white = picture.at(x, y) > threshold;
          if (result.white[std::size_t(y) * seed.width + x] != white) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u) << "pixels rendered wrongly";
      break;
    }
    case Outcome::kSomeThreshold: {
      EXPECT_EQ(run.out.rfind("threshold=", 0), 0u) << run.out;
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
      EXPECT_EQ(run.exit_status, 0);
      const BilevelPicture result = read_bilevel_tiff(output);
      EXPECT_TRUE(result.readable);
      EXPECT_EQ(result.width, seed.width);
      EXPECT_EQ(result.height, seed.height);
      break;
    }
    case Outcome::kUnsupported:
      EXPECT_EQ(run.out, "Unsupported color mode.\n");
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_FALSE(file_exists(output));
      break;
    case Outcome::kLibraryRefuses:
      EXPECT_EQ(run.out, std::string("\n*** ") +
                             FreeImage_GetFormatFromFIF(identified_format(seed)) + " Format\n" +
                             seed.library_message + " ***\nFile \"" + path + "\" not found.\n");
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_FALSE(file_exists(output));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EverySeed, testing::ValuesIn(kSeeds),
                         [](const testing::TestParamInfo<FormatSeed>& info) {
                           return test_name_of(info.param.file_name);
                         });

TEST(EveryFormat, EveryFormatTheLibraryReadsHasASeed) {
  std::set<int> seeded;
  for (const FormatSeed& seed : kSeeds) seeded.insert(seed.format);
  for (int format = 0; format < FreeImage_GetFIFCount(); ++format) {
    if (!FreeImage_FIFSupportsReading(FREE_IMAGE_FORMAT(format))) continue;
    EXPECT_EQ(seeded.count(format), 1u)
        << FreeImage_GetFormatFromFIF(FREE_IMAGE_FORMAT(format)) << " has no seed";
  }
}

TEST(EveryFormat, EverySeedWrittenHasItsRow) {
  ScratchFolder seeds;
  ASSERT_EQ(std::system((std::string(MAKE_FUZZ_SEEDS_PATH) + " '" + seeds.path() + "'").c_str()),
            0);
  std::set<std::string> rows;
  for (const FormatSeed& seed : kSeeds) rows.insert(seed.file_name);
  const std::vector<std::string> written = seeds.entries();
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), rows);
}

}  // namespace
