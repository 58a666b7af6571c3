// Otsu threshold selection over a 256-bin histogram of 8-bit pixel values.
#include <cstddef>
#include <cstring>
#include <limits>

#include "binarisation/binarisation.h"

namespace {

// The histogram is the hot loop: one increment per pixel. Eight interleaved 32-bit tables break
// the store-to-load dependency between neighbouring pixels of equal value, and are folded into the
// 64-bit result before any of their counters could overflow.
constexpr int kLanes = 8;
using LaneCounts = std::uint32_t[kLanes][256];

void fold_lanes(LaneCounts lanes, PixelHistogram counts) {
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int value = 0; value < 256; ++value) counts[value] += lanes[lane][value];
  }
  std::memset(lanes, 0, sizeof(LaneCounts));
}

void count_row(const std::uint8_t* row, std::uint32_t width, LaneCounts lanes) {
  // Sixteen pixels a step, pixel i counted in lane i % 8: byte loads keep the arithmetic units
  // free for the increments, which are what bounds this loop.
  std::uint32_t x = 0;
  for (; width - x >= 16; x += 16) {
    const std::uint8_t* pixels = row + x;
    for (int i = 0; i < 16; ++i) ++lanes[i % kLanes][pixels[i]];
  }
  for (; x < width; ++x) ++lanes[x % kLanes][row[x]];
}

}  // namespace

void count_pixel_values(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                        std::uint32_t pitch, PixelHistogram counts) {
  std::memset(counts, 0, sizeof(PixelHistogram));
  LaneCounts lanes;
  std::memset(lanes, 0, sizeof lanes);
  // No lane counter can exceed the number of pixels counted since the last fold.
  constexpr std::uint64_t kFoldLimit = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t since_fold = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (since_fold + width > kFoldLimit) {
      fold_lanes(lanes, counts);
      since_fold = 0;
    }
    count_row(first_row + static_cast<std::size_t>(y) * pitch, width, lanes);
    since_fold += width;
  }
  fold_lanes(lanes, counts);
}

int select_threshold_from_histogram(const PixelHistogram counts) {
  // Pixel value k is level k + 1, as in Otsu's formulation. Every operation below is a separately
  // rounded IEEE double operation in a fixed order, so the result is reproducible to the bit.
  std::uint64_t total = 0;
  for (int value = 0; value < 256; ++value) total += counts[value];
  const double pixel_total = static_cast<double>(total);

  double probability[256];
  double total_mean = 0.0;
  for (int value = 0; value < 256; ++value) {
    probability[value] = static_cast<double>(counts[value]) / pixel_total;
    total_mean = total_mean + static_cast<double>(value + 1) * probability[value];
  }

  // Boundary j puts the values 0..j-1 in the dark class. A score that is not a number (0/0 before
  // the first occurring value and after the last) fails the ordered comparison and never wins.
  double dark_probability = 0.0;
  double dark_moment = 0.0;
  double best_score = 0.0;
  int best_boundary = 0;
  for (int boundary = 1; boundary <= 255; ++boundary) {
    dark_probability = dark_probability + probability[boundary - 1];
    dark_moment = dark_moment + static_cast<double>(boundary) * probability[boundary - 1];
    const double difference = total_mean * dark_probability - dark_moment;
    const double score = (difference * difference) / ((1.0 - dark_probability) * dark_probability);
    if (score > best_score) {
      best_score = score;
      best_boundary = boundary;
    }
  }
  return best_boundary - 1;
}

int select_threshold(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                     std::uint32_t pitch) {
  PixelHistogram counts;
  count_pixel_values(first_row, width, height, pitch, counts);
  return select_threshold_from_histogram(counts);
}
