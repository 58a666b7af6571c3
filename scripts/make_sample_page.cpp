// Draws the sample page in samples/: an unevenly lit 8-bit grey page of text-like strokes with
// noise, the kind of picture a global Otsu threshold is asked to clean up.
//   Usage: make_sample_page <output file> [width height]
// The format follows the output's extension (PNG, TIFF, BMP, PGM...); the default size is the
// sample's, 480 x 640. Deterministic: the same file every time, on every machine.
#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int page_width = 480;
int page_height = 640;

// A small fixed generator, so the picture does not depend on the standard library's.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// Ink coverage 0..1 for each pixel, rows from the top.
void draw_stroke(std::vector<float>& ink, double x0, double y0, double x1, double y1, double pen) {
  const int steps = static_cast<int>(std::hypot(x1 - x0, y1 - y0) * 2) + 1;
  for (int s = 0; s <= steps; ++s) {
    const double t = static_cast<double>(s) / steps;
    const double cx = x0 + (x1 - x0) * t, cy = y0 + (y1 - y0) * t;
    for (int y = static_cast<int>(cy - pen - 1); y <= cy + pen + 1; ++y) {
      for (int x = static_cast<int>(cx - pen - 1); x <= cx + pen + 1; ++x) {
        if (x < 0 || y < 0 || x >= page_width || y >= page_height) continue;
        const double d = std::hypot(x - cx, y - cy);
        const float cover = static_cast<float>(std::clamp(pen + 0.5 - d, 0.0, 1.0));
        float& cell = ink[static_cast<std::size_t>(y) * page_width + x];
        cell = std::max(cell, cover);
      }
    }
  }
}

// One made-up glyph of two or three strokes in a box of the given size.
void draw_glyph(std::vector<float>& ink, Random& random, double left, double base, double size) {
  const int strokes = 2 + random.below(2);
  for (int i = 0; i < strokes; ++i) {
    const double x0 = left + random.below(100) * size * 0.006,
                 y0 = base - random.below(100) * size * 0.01;
    const double x1 = left + random.below(100) * size * 0.006,
                 y1 = base - random.below(100) * size * 0.01;
    draw_stroke(ink, x0, y0, x1, y1, 0.9 + random.below(5) * 0.1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fputs("Usage: make_sample_page <output file> [width height]\n", stderr);
    return 2;
  }
  if (argc == 4) {
    page_width = std::atoi(argv[2]);
    page_height = std::atoi(argv[3]);
    if (page_width < 100 || page_height < 100) {
      std::fputs("make_sample_page: width and height must be at least 100\n", stderr);
      return 2;
    }
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(argv[1]);
  if (format == FIF_UNKNOWN) {
    std::fputs("make_sample_page: unknown output format\n", stderr);
    return 2;
  }
  Random random;
  std::vector<float> ink(static_cast<std::size_t>(page_width) * page_height, 0.0f);
  // A heading, then lines of words of glyphs, with ragged right margins.
  for (int g = 0; g < 9; ++g) draw_glyph(ink, random, 60 + g * 22, 80, 26);
  for (double base = 130; base < page_height - 50; base += 24) {
    double x = 40 + random.below(3) * 6;
    const double right = page_width - 40 - random.below(60);
    while (x < right) {
      const int letters = 2 + random.below(7);
      for (int l = 0; l < letters && x < right; ++l, x += 10) draw_glyph(ink, random, x, base, 12);
      x += 9;
    }
  }

  FIBITMAP* page = FreeImage_Allocate(page_width, page_height, 8);
  if (page == nullptr) return 1;
  RGBQUAD* palette = FreeImage_GetPalette(page);
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  for (int y = 0; y < page_height; ++y) {
    BYTE* row =
        FreeImage_GetScanLine(page, page_height - 1 - y);  // FreeImage stores the bottom first
    for (int x = 0; x < page_width; ++x) {
      // Light falls from the top left: paper goes from bright to a dull grey across the page.
      const double dx = x * 480.0 / page_width, dy = y * 640.0 / page_height;
      const double light = 0.55 + 0.45 * std::exp(-(dx * dx + dy * dy) / (2.0 * 420.0 * 420.0));
      const double paper = 235.0 * light, ink_tone = 35.0 + 25.0 * light;
      const double noise =
          (random.below(1000) + random.below(1000) + random.below(1000) - 1500) / 1500.0 * 12.0;
      const double cover = ink[static_cast<std::size_t>(y) * page_width + x];
      const double value = paper + (ink_tone - paper) * cover + noise;
      row[x] = static_cast<BYTE>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  // 150 dots per inch.
  FreeImage_SetDotsPerMeterX(page, 5906);
  FreeImage_SetDotsPerMeterY(page, 5906);
  const bool saved =
      FreeImage_Save(format, page, argv[1], format == FIF_PNG ? PNG_Z_BEST_COMPRESSION : 0);
  FreeImage_Unload(page);
  return saved ? 0 : 1;
}
