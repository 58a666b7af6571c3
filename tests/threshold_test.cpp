// Otsu threshold selection: known answers, histogram counting, and counts past 32 bits.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "binarisation/binarisation.h"
#include "tests/support.h"

namespace {

// One histogram with its expected threshold. Values not listed in `counts` have a count of zero,
// and -1 is expected when there are not two values to separate. `name` becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct HistogramCase {
  const char* name;
  std::vector<std::pair<int, std::uint64_t>> counts;  // value, count
  int threshold;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// HistogramCase.
void PrintTo(const HistogramCase& histogram, std::ostream* out) { *out << histogram.name; }

class ThresholdOfHistogram : public testing::TestWithParam<HistogramCase> {};

TEST_P(ThresholdOfHistogram, IsTheBrightestValueOfTheDarkClass) {
  // Cleared here because the loop sets only the listed values.
  PixelHistogram counts = {};
  for (const auto& [value, count] : GetParam().counts) counts[value] = count;
  EXPECT_EQ(select_threshold_from_histogram(counts), GetParam().threshold);
}

// With 256 equal counts the best split is the even one, 128 values on each side, hence the
// expected 127.
std::vector<std::pair<int, std::uint64_t>> each_value_once() {
  std::vector<std::pair<int, std::uint64_t>> counts;
  for (int value = 0; value < 256; ++value) counts.push_back({value, 1});
  return counts;
}

// Where the answer is not obvious it follows from dark count x bright count x squared distance of
// the means. For BlackGreyWhiteOnceEach, splitting after 0 scores 1 x 2 x 191.5^2 = 73344.5, and
// splitting after 128 scores 2 x 1 x 191^2 = 72962, so 0 wins.
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, ThresholdOfHistogram,
    testing::Values(
        HistogramCase{"Empty", {}, -1}, HistogramCase{"OnlyBlack", {{0, 100}}, -1},
        HistogramCase{"OnlyGrey", {{77, 5}}, -1}, HistogramCase{"OnlyWhite", {{255, 1}}, -1},
        HistogramCase{"BlackAndWhiteEqually", {{0, 10}, {255, 10}}, 0},
        HistogramCase{"TwoValuesUnequalCounts", {{40, 1}, {200, 1000}}, 40},
        HistogramCase{"TwoValuesManyDark", {{3, 999999}, {4, 1}}, 3},
        HistogramCase{"TwoNeighbouringBrightValues", {{254, 7}, {255, 3}}, 254},
        HistogramCase{"EachValueOnce", each_value_once(), 127},
        HistogramCase{"BlackGreyWhiteOnceEach", {{0, 1}, {128, 1}, {255, 1}}, 0},
        // Splitting after 57 or after 132 scores the same in exact arithmetic; the rounding of
        // the double arithmetic makes the brighter split win.
        HistogramCase{
            "ThreeEqualBandsTieDecidedByRounding", {{57, 1000}, {132, 1000}, {207, 1000}}, 132},
        // 65536 x 65537 pixels, nearly all black: 32-bit counts would wrap and see no split.
        HistogramCase{"CountsAbove32Bits", {{0, 65536ull * 65537 - 3000000}, {255, 3000000}}, 0},
        HistogramCase{"ThreeClustersAbove32Bits",
                      {{10, 5000000000ull}, {100, 6000000000ull}, {250, 7000000000ull}},
                      100}),
    [](const testing::TestParamInfo<HistogramCase>& info) { return info.param.name; });

TEST(SelectThreshold, ZeroWidthOrHeightGivesNoSplit) {
  // Read as 2 x 2 these pixels would split at 0, so -1 can only come from the zero dimension.
  const std::uint8_t pixels[4] = {0, 255, 0, 255};
  EXPECT_EQ(select_threshold(pixels, 0, 2, 2), -1);
  EXPECT_EQ(select_threshold(pixels, 2, 0, 2), -1);
}

TEST(SelectThreshold, IgnoresRowPadding) {
  // Two rows of three pixels, each followed by padding that would change the answer if counted.
  const std::uint8_t rows[] = {10, 10, 200, 255, 255, 255, 255, 255, 10, 200, 200, 0, 0, 0, 0, 0};
  PixelHistogram counts;
  // The rows start at bytes 0 and 8 and hold 10, 10, 200 and 10, 200, 200, so each value is
  // counted three times. Any 0 or 255 counted would have come from the padding.
  count_pixel_values(rows, 3, 2, 8, counts);
  EXPECT_EQ(counts[10], 3u);
  EXPECT_EQ(counts[200], 3u);
  EXPECT_EQ(counts[0] + counts[255], 0u);
  EXPECT_EQ(select_threshold(rows, 3, 2, 8), 10);
}

TEST(CountPixelValues, MatchesOneByOneCountingForEveryWidthAndPitch) {
  std::mt19937 random(7);
  // These widths fall below, on and just past multiples of 8, 16 and 32, where a counter that
  // works in blocks would mishandle the end of a row.
  for (std::uint32_t width = 1; width <= 40; ++width) {
    for (std::uint32_t padding : {0u, 1u, 5u, 8u}) {
      const std::uint32_t height = 1 + random() % 9, pitch = width + padding;
      std::vector<std::uint8_t> rows(std::size_t(pitch) * height);
      // Forcing about one byte in six to 77 makes equal neighbours common, which purely random
      // bytes would seldom give.
      for (auto& byte : rows) byte = std::uint8_t(random() % 6 == 0 ? 77 : random());
      std::uint64_t expected[256] = {};
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) ++expected[rows[std::size_t(y) * pitch + x]];
      }
      PixelHistogram counts;
      count_pixel_values(rows.data(), width, height, pitch, counts);
      for (int value = 0; value < 256; ++value) {
        ASSERT_EQ(counts[value], expected[value]) << "width " << width << " pitch " << pitch;
      }
    }
  }
}

TEST(CountPixelValues, CountsPast32BitsWithoutWrapping) {
  // A pitch of 0 reads one row again and again: 65537 rows of 65536 pixels, 2^32 + 2^16 in all,
  // without the memory such an image would take.
  std::vector<std::uint8_t> row(65536, 9);
  // One pixel in the row differs, so its count equals the number of rows read.
  row[0] = 200;
  PixelHistogram counts;
  count_pixel_values(row.data(), 65536, 65537, 0, counts);
  EXPECT_EQ(counts[9], 65535ull * 65537);
  EXPECT_EQ(counts[200], 65537ull);
}

TEST(SelectThreshold, CountsRandomPicturesAsPixelByPixelCountingDoes) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 200; ++trial) {
    const unsigned centre_a = random() % 256, centre_b = random() % 256, spread = 1 + random() % 60;
    const GreyPicture picture =
        make_picture(1 + random() % 50, 1 + random() % 50, [&](unsigned, unsigned) {
          const int centre = int(random() % 2 ? centre_a : centre_b);
          // Offsets run from -spread to spread - 1. The casts to int come before the subtraction,
          // which in unsigned arithmetic would wrap below zero. With centre 250 and spread 60 the
          // values span 190 to 309, and those above 255 are clamped to it.
          return std::uint8_t(
              std::clamp(centre + int(random() % (2 * spread)) - int(spread), 0, 255));
        });
    // The width is also the pitch, since make_picture stores rows without padding.
    ASSERT_EQ(select_threshold(picture.pixels.data(), picture.width, picture.height, picture.width),
              reference_threshold(picture));
  }
}

}  // namespace
