// Draws the sample page in samples/: an unevenly lit 8-bit grey page of text-like strokes with
// noise, the kind of picture a global Otsu threshold is asked to clean up.
//   Usage: make_sample_page <output file> [width height [scan SEED]]
// The format follows the output's extension (PNG, TIFF, BMP, PGM...); the default size is the
// sample's, 480 x 640. Deterministic: the same file every time, on every machine. "scan SEED" draws
// a page as a 300 dpi scanner gives one instead, the page's own for each SEED (from 1): lines of
// text of a book's size on unevenly lit paper, with the paper's grain and a scanner's faint noise.
#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int page_width = 480;
int page_height = 640;
// Scanned pages: text of a book's size at 300 dpi, the paper's grain, and a scanner's faint noise.
bool scanned = false;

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
    draw_stroke(ink, x0, y0, x1, y1, (0.9 + random.below(5) * 0.1) * (scanned ? 1.6 : 1.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && !(argc == 6 && std::strcmp(argv[4], "scan") == 0)) {
    std::fputs("Usage: make_sample_page <output file> [width height [scan SEED]]\n", stderr);
    return 2;
  }
  Random random;
  if (argc == 6) {
    scanned = true;
    const long seed = std::atol(argv[5]);
    if (seed < 1) {
      std::fputs("make_sample_page: the seed must be a whole number from 1\n", stderr);
      return 2;
    }
    random.state ^= std::uint64_t(seed) * 0xD1B54A32D192ED03ULL;
    for (int warm = 0; warm < 16; ++warm) random.next();
  }
  if (argc >= 4) {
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
  std::vector<float> ink(static_cast<std::size_t>(page_width) * page_height, 0.0f);
  // A heading, then lines of words of glyphs, with ragged right margins; a scan's at 300 dpi,
  // 11-point text on 14-point lines within margins of an inch.
  const double scale = scanned ? 2.4 : 1.0, margin = scanned ? 300 : 40;
  for (int g = 0; g < 9; ++g)
    draw_glyph(ink, random, margin + 20 + g * 22 * scale, margin + 40 * scale, 26 * scale);
  for (double base = margin + 90 * scale; base < page_height - margin; base += 24 * scale) {
    double x = margin + random.below(3) * 6;
    const double right = page_width - margin - random.below(60) * scale;
    while (x < right) {
      const int letters = 2 + random.below(7);
      for (int l = 0; l < letters && x < right; ++l, x += 10 * scale)
        draw_glyph(ink, random, x, base, 12 * scale);
      x += 9 * scale;
    }
  }
  // The paper's grain: a faint blotchy field, smooth over a few pixels (cells of 8 x 8, blended).
  const int cells_across = page_width / 8 + 2, cells_down = page_height / 8 + 2;
  std::vector<float> grain(static_cast<std::size_t>(cells_across) * cells_down, 0.0f);
  if (scanned) {
    for (float& cell : grain) cell = float(random.below(1000) - 500) / 500.0f * 3.0f;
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
      double noise;
      if (scanned) {
        const int cx = x / 8, cy = y / 8;
        const double fx = (x % 8) / 8.0, fy = (y % 8) / 8.0;
        const auto at = [&](int i, int j) {
          return double(grain[static_cast<std::size_t>(j) * cells_across + i]);
        };
        noise = (at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx) * (1 - fy) +
                (at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx) * fy +
                (random.below(1000) - 500) / 500.0 * 2.0;
      } else {
        noise =
            (random.below(1000) + random.below(1000) + random.below(1000) - 1500) / 1500.0 * 12.0;
      }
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
