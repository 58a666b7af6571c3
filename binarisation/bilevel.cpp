// Conversion of an 8-bit bitmap into a 1-bit black-and-white bitmap at the Otsu threshold.
#include "binarisation/binarisation.h"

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

}  // namespace

bool is_8bit_standard_bitmap(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}

void render_bilevel_rows(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                         std::uint32_t width, std::uint32_t height, int threshold,
                         std::uint8_t* output_first_row, std::uint32_t output_pitch) {
  // Whole bytes hold eight pixels of the row; writing them at once gives the same bits as setting
  // the eight one by one. The last, partial byte is changed bit by bit so that its spare bits stay.
  const std::uint32_t whole_bytes = width / 8;
  const std::uint64_t least_white_bytes =
      0x0101010101010101ULL * static_cast<std::uint8_t>(threshold + 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* source = source_first_row + static_cast<std::size_t>(y) * source_pitch;
    std::uint8_t* output = output_first_row + static_cast<std::size_t>(y) * output_pitch;
    if (threshold < 0) {
      std::memset(output, 0xFF, whole_bytes);
    } else {
      for (std::uint32_t i = 0; i < whole_bytes; ++i) {
        output[i] = white_bits_of_eight(source + 8 * static_cast<std::size_t>(i), least_white_bytes);
      }
    }
    render_bits_one_by_one(source, output, whole_bytes * 8, width, threshold);
  }
}

FIBITMAP* make_bilevel_image(FIBITMAP* source) {
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  const unsigned source_pitch = FreeImage_GetPitch(source);

  FIBITMAP* output = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 1);
  if (output == nullptr) {
    std::printf("%s\n", "Not enough memory for the output image.");
    return nullptr;
  }
  RGBQUAD* palette = FreeImage_GetPalette(output);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;

  const std::uint8_t* source_bits = FreeImage_GetBits(source);
  const int threshold = select_threshold(source_bits, width, height, source_pitch);
  std::printf("threshold=%d\n", threshold);

  render_bilevel_rows(source_bits, source_pitch, width, height, threshold,
                      FreeImage_GetBits(output), FreeImage_GetPitch(output));
  FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
  return output;
}
