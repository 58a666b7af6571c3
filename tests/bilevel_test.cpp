// Bilevel conversion: bit layout, spare bits, palette, resolution and the threshold line.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "binarisation/binarisation.h"
#include "tests/support.h"

namespace {

// The obvious rendering: each bit read, changed and written back on its own.
void render_one_bit_at_a_time(const std::vector<std::uint8_t>& source, std::uint32_t source_pitch,
                              std::uint32_t width, std::uint32_t height, int threshold,
                              std::vector<std::uint8_t>& output, std::uint32_t output_pitch) {
  // Pixels are visited strictly one after another, and bits past `width` are never touched, so
  // whatever the caller left in the spare bits and padding bytes stays there.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t& byte = output[std::size_t(y) * output_pitch + x / 8];
      // The leftmost pixel of a byte takes its high bit: x = 10 falls in byte 1 with mask 0x20.
      const std::uint8_t mask = std::uint8_t(0x80 >> (x % 8));
      // The byte is promoted to int for this comparison, so a threshold of -1 matches no pixel and
      // the whole row turns white.
      if (source[std::size_t(y) * source_pitch + x] <= threshold) {
        byte = std::uint8_t(byte & ~mask);
      } else {
        byte = std::uint8_t(byte | mask);
      }
    }
  }
}

using RenderFunction = void (*)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                int, std::uint8_t*, std::uint32_t);

// One renderer under test; the name ends up in the test's name and in failure messages.
struct RenderPath {
  const char* name;
  RenderFunction render;
};
// GoogleTest finds this by argument-dependent lookup; without it, a failing parameter would be
// shown as raw bytes.
void PrintTo(const RenderPath& path, std::ostream* out) { *out << path.name; }

class EveryRenderPath : public testing::TestWithParam<RenderPath> {};

// Both renderers must agree with the slow reference on the whole buffer, padding included, not
// just on the pixels.
TEST_P(EveryRenderPath, MatchesBitByBitRenderingForEveryWidthAndThreshold) {
  const RenderFunction render = GetParam().render;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(3);
  // Widths 1 to 70 pass through every remainder modulo 8 several times, with rows both shorter and
  // longer than 64 pixels.
  for (std::uint32_t width = 1; width <= 70; ++width) {
    // Both pitches exceed what the width needs, so a renderer that mistakes width for pitch goes
    // wrong from the second row. For width 13 the source pitch is 16 and the output pitch 4, of
    // which two bytes are pure padding.
    const std::uint32_t height = 3, source_pitch = width + 3, output_pitch = (width + 7) / 8 + 2;
    std::vector<std::uint8_t> source(std::size_t(source_pitch) * height);
    for (auto& byte : source) byte = std::uint8_t(random());
    source[0] = 0;
    // Makes sure both extremes occur in the first row. At width 1 the index is 1 % 1 = 0, so 255
    // replaces the 0 just written.
    source[1 % width] = 255;
    for (int threshold = -1; threshold <= 254; ++threshold) {
      // Spare bits start random, so any write to them shows.
      std::vector<std::uint8_t> output(std::size_t(output_pitch) * height);
      for (auto& byte : output) byte = std::uint8_t(random());
      // Copied before either rendering, so both start from identical spare bits and any difference
      // afterwards comes from the renderer.
      std::vector<std::uint8_t> expected = output;
      render_one_bit_at_a_time(source, source_pitch, width, height, threshold, expected,
                               output_pitch);
      render(source.data(), source_pitch, width, height, threshold, output.data(), output_pitch);
      ASSERT_EQ(output, expected) << "width " << width << " threshold " << threshold;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryRenderPath,
                         testing::Values(RenderPath{"Best", render_bilevel_rows},
                                         RenderPath{"Portable", render_bilevel_rows_portable}),
                         [](const testing::TestParamInfo<RenderPath>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so a
                           // new path's name must keep to them.
                           return info.param.name;
                         });

TEST(RenderBilevelRows, PutsTheFirstPixelInTheHighBitAndKeepsSpareBitsOfWidth13) {
  // 13 pixels: bytes 0 and 1 carry them, the three low bits of byte 1 and byte 2 are spare.
  const std::vector<std::uint8_t> row = {0, 9, 10, 11, 255, 10, 200, 3, 11, 10, 9, 100, 10};
  // The low bits of 0x05 are 101, the pattern that must survive next to pixels 8 to 12.
  std::vector<std::uint8_t> output = {0x00, 0x05, 0xA5};
  render_bilevel_rows(row.data(), 13, 13, 1, 10, output.data(), 3);
  EXPECT_EQ(output[0], 0b00011010);
  EXPECT_EQ(output[1], 0b10010101);  // pixels 8..12 are 1,0,0,1,0; spare bits 101 kept
  EXPECT_EQ(output[2], 0xA5);
}

TEST(RenderBilevelRows, ValueEqualToTheThresholdIsBlackAndMinusOneIsAllWhite) {
  const std::vector<std::uint8_t> row = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::uint8_t> output = {0x00, 0x00};
  // With threshold 4, values 0 to 4 give five zero bits and 5 to 7 three ones; 8 and 9 fill the
  // top two bits of the second byte.
  render_bilevel_rows(row.data(), 10, 10, 1, 4, output.data(), 2);
  EXPECT_EQ(output[0], 0b00000111);
  EXPECT_EQ(output[1], 0b11000000);
  output = {0x00, 0x00};
  render_bilevel_rows(row.data(), 10, 10, 1, -1, output.data(), 2);
  EXPECT_EQ(output[0], 0xFF);
  EXPECT_EQ(output[1], 0b11000000);
}

// The fixture owns both bitmaps, and TearDown also runs after a failed ASSERT, so tests can stop
// early without leaking them.
class MakeBilevelImage : public testing::Test {
 protected:
  void TearDown() override {
    if (output_ != nullptr) FreeImage_Unload(output_);
    if (source_ != nullptr) FreeImage_Unload(source_);
  }
  // Converts `source_`, keeping what it printed.
  void convert() {
    testing::internal::CaptureStdout();
    output_ = make_bilevel_image(source_);
    std::fflush(stdout);
    printed_ = testing::internal::GetCapturedStdout();
  }
  FIBITMAP* source_ = nullptr;
  FIBITMAP* output_ = nullptr;
  std::string printed_;
};

TEST_F(MakeBilevelImage, BlackExactlyWhereTheSourceIsDarkWithBlackAndWhitePalette) {
  const GreyPicture picture = make_picture(
      13, 4, [](unsigned x, unsigned y) { return std::uint8_t((x + y) % 3 == 0 ? 0 : 255); });
  source_ = bitmap_of(picture);
  convert();
  ASSERT_NE(output_, nullptr);
  // With only 0 and 255 present, every threshold from 0 to 254 splits the picture alike; the
  // lowest is expected.
  EXPECT_EQ(printed_, "threshold=0\n");
  EXPECT_EQ(FreeImage_GetBPP(output_), 1u);
  EXPECT_EQ(FreeImage_GetWidth(output_), 13u);
  EXPECT_EQ(FreeImage_GetHeight(output_), 4u);
  const RGBQUAD* palette = FreeImage_GetPalette(output_);
  // The OR is 0 only if all three channels are 0; the AND below is 255 only if all three are 255.
  EXPECT_EQ(palette[0].rgbRed | palette[0].rgbGreen | palette[0].rgbBlue, 0);
  EXPECT_EQ(palette[1].rgbRed & palette[1].rgbGreen & palette[1].rgbBlue, 255);
  for (unsigned y = 0; y < 4; ++y) {
    const BYTE* row = FreeImage_GetScanLine(output_, int(3 - y));
    for (unsigned x = 0; x < 13; ++x) {
      const bool white = (row[x / 8] >> (7 - x % 8)) & 1;
      EXPECT_EQ(white, picture.at(x, y) == 255) << x << "," << y;
    }
  }
}

TEST_F(MakeBilevelImage, UniformSourcePrintsMinusOneAndIsAllWhite) {
  source_ = bitmap_of(make_picture(9, 2, [](unsigned, unsigned) { return std::uint8_t(42); }));
  convert();
  ASSERT_NE(output_, nullptr);
  EXPECT_EQ(printed_, "threshold=-1\n");
  for (unsigned y = 0; y < 2; ++y) {
    EXPECT_EQ(FreeImage_GetScanLine(output_, int(y))[0], 0xFF);
    // The ninth pixel sits in the high bit of byte 1; the other seven bits are spare and masked
    // out.
    EXPECT_EQ(FreeImage_GetScanLine(output_, int(y))[1] & 0x80, 0x80);
  }
}

TEST_F(MakeBilevelImage, CopiesResolutionAndLeavesTheSourceUnchanged) {
  source_ = bitmap_of(
      make_picture(20, 7, [](unsigned x, unsigned y) { return std::uint8_t(x * 12 + y); }));
  // The two resolutions differ so that swapping the axes would show.
  FreeImage_SetDotsPerMeterX(source_, 11811);
  FreeImage_SetDotsPerMeterY(source_, 5906);
  // Counted by pitch, so the comparison covers row padding too.
  const std::size_t bytes = std::size_t(FreeImage_GetPitch(source_)) * FreeImage_GetHeight(source_);
  const std::vector<BYTE> before(FreeImage_GetBits(source_), FreeImage_GetBits(source_) + bytes);
  convert();
  ASSERT_NE(output_, nullptr);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(output_), 11811u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(output_), 5906u);
  EXPECT_EQ(std::vector<BYTE>(FreeImage_GetBits(source_), FreeImage_GetBits(source_) + bytes),
            before);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(source_), 11811u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(source_), 5906u);
}

TEST_F(MakeBilevelImage, ClassifiesAPalettisedColourImageByIndex) {
  // Index 200 is painted black and index 10 white: the indices, not the colours, decide.
  source_ = bitmap_of(
      make_picture(8, 1, [](unsigned x, unsigned) { return std::uint8_t(x < 4 ? 10 : 200); }));
  RGBQUAD* palette = FreeImage_GetPalette(source_);
  palette[10] = RGBQUAD{255, 255, 255, 0};
  palette[200] = RGBQUAD{0, 0, 0, 0};
  convert();
  ASSERT_NE(output_, nullptr);
  EXPECT_EQ(printed_, "threshold=10\n");
  // Indices 10 are at the threshold and give four 0 bits, indices 200 four 1 bits; deciding by
  // colour would give 0xF0.
  EXPECT_EQ(FreeImage_GetBits(output_)[0], 0x0F);
}

TEST_F(MakeBilevelImage, ReportsAnOutputThatCannotBeAllocatedAndPrintsNoThreshold) {
  // A header-only source of absurd size: the output allocation fails before any pixel is read.
  // It is made by loading the header of a small BMP whose width and height fields were enlarged.
  FIBITMAP* small =
      bitmap_of(make_picture(4, 4, [](unsigned, unsigned) { return std::uint8_t(0); }));
  FIMEMORY* memory = FreeImage_OpenMemory();
  ASSERT_TRUE(FreeImage_SaveToMemory(FIF_BMP, small, memory, 0));
  FreeImage_Unload(small);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(FreeImage_AcquireMemory(memory, &bytes, &size));
  // The acquired pointer belongs to the memory stream, so the bytes are copied before it is
  // closed.
  std::vector<BYTE> file(bytes, bytes + size);
  FreeImage_CloseMemory(memory);
  // Still below 2147483647, so it stays positive in the header's signed 32-bit fields.
  const std::uint32_t huge = 2000000000;
  // In a BMP file the width is stored at byte 18 and the height at byte 22.
  for (int field : {18, 22}) std::memcpy(&file[field], &huge, sizeof huge);
  FIMEMORY* patched = FreeImage_OpenMemory(file.data(), DWORD(file.size()));
  source_ = FreeImage_LoadFromMemory(FIF_BMP, patched, FIF_LOAD_NOPIXELS);
  FreeImage_CloseMemory(patched);
  ASSERT_NE(source_, nullptr);
  // Confirms that the enlarged width reached the bitmap; otherwise the allocation might succeed
  // and the test would prove nothing.
  ASSERT_EQ(FreeImage_GetWidth(source_), huge);
  convert();
  EXPECT_EQ(output_, nullptr);
  // Compares everything printed, so a threshold line before or after the message would fail.
  EXPECT_EQ(printed_, "Not enough memory for the output image.\n");
}

}  // namespace
