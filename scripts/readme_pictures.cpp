// Helper of scripts/make-readme-pictures.sh: puts an 8-bit source and the tool's 1-bit result
// side by side in one PNG, and writes the source's histogram as "value count" lines for plotting.
//   Usage: readme_pictures <source> <result.tif> <side-by-side.png> <histogram.txt>
#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("Usage: readme_pictures <source> <result.tif> <side-by-side.png> <histogram.txt>\n",
               stderr);
    return 2;
  }
  FIBITMAP* source = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  FIBITMAP* result = FreeImage_Load(FIF_TIFF, argv[2], 0);
  if (source == nullptr || result == nullptr || FreeImage_GetBPP(source) != 8) return 1;
  const unsigned width = FreeImage_GetWidth(source), height = FreeImage_GetHeight(source);
  const unsigned gap = 16;

  FIBITMAP* both = FreeImage_Allocate(int(2 * width + gap), int(height), 8);
  RGBQUAD* palette = FreeImage_GetPalette(both);
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  unsigned long counts[256] = {};
  const RGBQUAD* result_palette = FreeImage_GetPalette(result);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* from = FreeImage_GetScanLine(source, int(y));
    const BYTE* bits = FreeImage_GetScanLine(result, int(y));
    BYTE* to = FreeImage_GetScanLine(both, int(y));
    for (unsigned x = 0; x < gap; ++x) to[width + x] = 255;  // a white gap between the two
    for (unsigned x = 0; x < width; ++x) {
      ++counts[from[x]];
      to[x] = from[x];
      const int index = (bits[x / 8] >> (7 - x % 8)) & 1;
      to[width + gap + x] = result_palette[index].rgbRed;
    }
  }
  const bool saved = FreeImage_Save(FIF_PNG, both, argv[3], PNG_Z_BEST_COMPRESSION);
  std::FILE* histogram = std::fopen(argv[4], "w");
  if (histogram == nullptr) return 1;
  for (int value = 0; value < 256; ++value)
    std::fprintf(histogram, "%d %lu\n", value, counts[value]);
  std::fclose(histogram);
  FreeImage_Unload(both);
  FreeImage_Unload(result);
  FreeImage_Unload(source);
  return saved ? 0 : 1;
}
