// Conversion of an 8-bit bitmap into a 1-bit black-and-white bitmap at the Otsu threshold.
#include "binarisation/binarisation.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;

// The output byte for eight pixels: bit 7 for the first pixel down to bit 0 for the eighth, each
// set when the pixel is at least `least_white` (given in every byte of `least_white_bytes`).
// Computed on all eight bytes at once without carries between them: the subtraction compares the
// low seven bits, the top bits decide where they differ, and the multiplication gathers the eight
// results, first pixel first, into the top byte.
inline std::uint8_t white_bits_of_eight(const std::uint8_t* pixels,
                                        std::uint64_t least_white_bytes) {
  std::uint64_t eight;
  std::memcpy(&eight, pixels, sizeof eight);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  eight = __builtin_bswap64(eight);
#endif
  const std::uint64_t low_at_least = (eight | kHighBits) - (least_white_bytes & kLowBits);
  const std::uint64_t at_least =
      ((eight & ~least_white_bytes) | (~(eight ^ least_white_bytes) & low_at_least)) & kHighBits;
  return static_cast<std::uint8_t>(((at_least >> 7) * 0x8040201008040201ULL) >> 56);
}

// Changes only the bits of pixels first..last-1 of the row, which all lie in one byte.
inline void render_bits_one_by_one(const std::uint8_t* source, std::uint8_t* output,
                                   std::uint32_t first, std::uint32_t last, int threshold) {
  for (std::uint32_t x = first; x < last; ++x) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (x % 8));
    if (source[x] <= threshold) {
      output[x / 8] = static_cast<std::uint8_t>(output[x / 8] & ~mask);
    } else {
      output[x / 8] = static_cast<std::uint8_t>(output[x / 8] | mask);
    }
  }
}

// Renders whole output bytes first..last-1 of a row, eight pixels each, with plain integers.
void render_whole_bytes_portable(const std::uint8_t* source, std::uint8_t* output,
                                 std::uint32_t first, std::uint32_t last, int threshold) {
  const std::uint64_t least_white_bytes =
      0x0101010101010101ULL * static_cast<std::uint8_t>(threshold + 1);
  for (std::uint32_t i = first; i < last; ++i) {
    output[i] = white_bits_of_eight(source + 8 * static_cast<std::size_t>(i), least_white_bytes);
  }
}

#ifdef __SSE2__
// Bit i moved to bit 7 - i: movemask puts the first pixel in the low bit, the layout in the high.
constexpr std::array<std::uint8_t, 256> reversed_bits() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) reversed |= ((byte >> bit) & 1u) << (7 - bit);
    table[byte] = static_cast<std::uint8_t>(reversed);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kReversedBits = reversed_bits();

// Sixteen pixels a step: compared at once, their results gathered by movemask into two bytes.
// Returns the number of whole output bytes rendered, which is even.
std::uint32_t render_whole_bytes_sse2(const std::uint8_t* source, std::uint8_t* output,
                                      std::uint32_t whole_bytes, int threshold) {
  const __m128i least_white = _mm_set1_epi8(static_cast<char>(threshold + 1));
  const std::uint32_t pairs = whole_bytes / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const __m128i pixels = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(source + 16 * static_cast<std::size_t>(i)));
    const __m128i white = _mm_cmpeq_epi8(_mm_max_epu8(pixels, least_white), pixels);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(white));
    output[2 * i] = kReversedBits[mask & 0xFF];
    output[2 * i + 1] = kReversedBits[mask >> 8];
  }
  return 2 * pairs;
}
#endif

enum class RenderPath { kBest, kPortable };

void render_rows(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                 std::uint32_t width, std::uint32_t height, int threshold,
                 std::uint8_t* output_first_row, std::uint32_t output_pitch, RenderPath path) {
  // Whole bytes hold eight pixels of the row; writing them at once gives the same bits as setting
  // the eight one by one. The last, partial byte is changed bit by bit so that its spare bits stay.
  const std::uint32_t whole_bytes = width / 8;
  static_cast<void>(path);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* source = source_first_row + static_cast<std::size_t>(y) * source_pitch;
    std::uint8_t* output = output_first_row + static_cast<std::size_t>(y) * output_pitch;
    if (threshold < 0) {
      std::memset(output, 0xFF, whole_bytes);
    } else {
      std::uint32_t done = 0;
#ifdef __SSE2__
      if (path == RenderPath::kBest)
        done = render_whole_bytes_sse2(source, output, whole_bytes, threshold);
#endif
      render_whole_bytes_portable(source, output, done, whole_bytes, threshold);
    }
    render_bits_one_by_one(source, output, whole_bytes * 8, width, threshold);
  }
}

}  // namespace

void render_bilevel_rows(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                         std::uint32_t width, std::uint32_t height, int threshold,
                         std::uint8_t* output_first_row, std::uint32_t output_pitch) {
  render_rows(source_first_row, source_pitch, width, height, threshold, output_first_row,
              output_pitch, RenderPath::kBest);
}

void render_bilevel_rows_portable(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                                  std::uint32_t width, std::uint32_t height, int threshold,
                                  std::uint8_t* output_first_row, std::uint32_t output_pitch) {
  render_rows(source_first_row, source_pitch, width, height, threshold, output_first_row,
              output_pitch, RenderPath::kPortable);
}

bool is_8bit_standard_bitmap(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}

void set_black_and_white_palette(FIBITMAP* image) {
  RGBQUAD* palette = FreeImage_GetPalette(image);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
}

int draw_bilevel_rows(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pitch, FIBITMAP* output) {
  set_black_and_white_palette(output);
  const int threshold = select_threshold(first_row, width, height, pitch);
  render_bilevel_rows(first_row, pitch, width, height, threshold, FreeImage_GetBits(output),
                      FreeImage_GetPitch(output));
  return threshold;
}

int draw_bilevel_image(FIBITMAP* source, FIBITMAP* output) {
  const int threshold = draw_bilevel_rows(FreeImage_GetBits(source), FreeImage_GetWidth(source),
                                          FreeImage_GetHeight(source), FreeImage_GetPitch(source),
                                          output);
  FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
  return threshold;
}

void print_threshold_line(int threshold) { std::printf("threshold=%d\n", threshold); }

void print_no_output_memory_line() { std::printf("%s\n", kNoOutputMemoryLine); }

FIBITMAP* make_bilevel_image(FIBITMAP* source) {
  FIBITMAP* output = FreeImage_Allocate(static_cast<int>(FreeImage_GetWidth(source)),
                                        static_cast<int>(FreeImage_GetHeight(source)), 1);
  if (output == nullptr) {
    print_no_output_memory_line();
    return nullptr;
  }
  print_threshold_line(draw_bilevel_image(source, output));
  return output;
}
