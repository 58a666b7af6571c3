// The end-to-end check of an image of more than 2^32 pixels, kept out of the default test run
// (ctest label "slow"; about 9 GB of disk and memory).
//   Usage: huge_image make <file.png>    writes 65536 x 65537 pixels, all 0 but 3,000,000 of 255
//          huge_image check <file.tif>   counts the white pixels of the tool's result
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const unsigned width = 65536, height = 65537;
  const std::uint64_t bright = 3000000;
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) {
    FIBITMAP* image = FreeImage_Allocate(int(width), int(height), 8);
    if (image == nullptr) return 1;
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
    std::uint64_t left = bright;
    for (unsigned y = 0; left > 0; ++y) {
      const unsigned count = left < width ? unsigned(left) : width;
      std::memset(FreeImage_GetScanLine(image, int(y)), 255, count);
      left -= count;
    }
    const bool saved = FreeImage_Save(FIF_PNG, image, argv[2], PNG_Z_BEST_SPEED);
    FreeImage_Unload(image);
    return saved ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
    FIBITMAP* result = FreeImage_Load(FIF_TIFF, argv[2], 0);
    if (result == nullptr || FreeImage_GetWidth(result) != width ||
        FreeImage_GetHeight(result) != height)
      return 1;
    const int white = FreeImage_GetPalette(result)[1].rgbRed == 255 ? 1 : 0;
    std::uint64_t white_pixels = 0;
    for (unsigned y = 0; y < height; ++y) {
      const BYTE* row = FreeImage_GetScanLine(result, int(y));
      for (unsigned x = 0; x < width / 8; ++x) {
        const unsigned ones = unsigned(__builtin_popcount(row[x]));
        white_pixels += white ? ones : 8 - ones;
      }
    }
    FreeImage_Unload(result);
    std::printf("white pixels: %llu\n", static_cast<unsigned long long>(white_pixels));
    return white_pixels == bright ? 0 : 1;
  }
  std::fputs("Usage: huge_image make <file.png> | huge_image check <file.tif>\n", stderr);
  return 2;
}
