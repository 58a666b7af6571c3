// Writes the fuzz target's seed corpus: one small picture in each format and kind that the tool
// meets, into the folder given.
//   Usage: make_fuzz_seeds <folder>
#include <FreeImage.h>

#include <cstdio>
#include <string>

namespace {

FIBITMAP* picture(int bits_per_pixel, FREE_IMAGE_TYPE type = FIT_BITMAP) {
  const int width = 19, height = 11;
  FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bits_per_pixel);
  if (bitmap == nullptr) return nullptr;
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const int entries = 1 << bits_per_pixel;
    for (int i = 0; i < entries; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i * 255 / (entries - 1));
    }
  }
  const unsigned row_bytes = FreeImage_GetLine(bitmap);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (unsigned x = 0; x < row_bytes; ++x)
      row[x] = BYTE((x * 37 + y * 91) % 251 ^ (x / 3 % 2 ? 0xF0 : 0));
  }
  return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: make_fuzz_seeds <folder>\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  struct Seed {
    const char* name;
    FREE_IMAGE_FORMAT format;
    int flags, bits_per_pixel;
    FREE_IMAGE_TYPE type;
  };
  const Seed seeds[] = {
      {"grey.png", FIF_PNG, 0, 8, FIT_BITMAP},
      {"grey.bmp", FIF_BMP, 0, 8, FIT_BITMAP},
      {"grey-rle.bmp", FIF_BMP, BMP_SAVE_RLE, 8, FIT_BITMAP},
      {"grey-lzw.tif", FIF_TIFF, TIFF_LZW, 8, FIT_BITMAP},
      {"grey-deflate.tif", FIF_TIFF, TIFF_ADOBE_DEFLATE, 8, FIT_BITMAP},
      {"grey-packbits.tif", FIF_TIFF, TIFF_PACKBITS, 8, FIT_BITMAP},
      {"grey-none.tif", FIF_TIFF, TIFF_NONE, 8, FIT_BITMAP},
      {"grey-jpeg.tif", FIF_TIFF, TIFF_JPEG, 8, FIT_BITMAP},
      {"grey.pgm", FIF_PGMRAW, 0, 8, FIT_BITMAP},
      {"grey-text.pgm", FIF_PGM, PNM_SAVE_ASCII, 8, FIT_BITMAP},
      {"grey.jpg", FIF_JPEG, 0, 8, FIT_BITMAP},
      {"grey-progressive.jpg", FIF_JPEG, JPEG_PROGRESSIVE, 8, FIT_BITMAP},
      {"grey.gif", FIF_GIF, 0, 8, FIT_BITMAP},
      {"grey.tga", FIF_TARGA, 0, 8, FIT_BITMAP},
      {"grey-rle.tga", FIF_TARGA, TARGA_SAVE_RLE, 8, FIT_BITMAP},
      {"grey.xpm", FIF_XPM, 0, 8, FIT_BITMAP},
      {"colour.png", FIF_PNG, 0, 24, FIT_BITMAP},
      {"colour.jpg", FIF_JPEG, 0, 24, FIT_BITMAP},
      {"one-bit.bmp", FIF_BMP, 0, 1, FIT_BITMAP},
      {"four-bit.bmp", FIF_BMP, 0, 4, FIT_BITMAP},
      {"grey16.png", FIF_PNG, 0, 16, FIT_UINT16},
      {"grey16.tif", FIF_TIFF, 0, 16, FIT_UINT16},
  };
  int failures = 0;
  for (const Seed& seed : seeds) {
    FIBITMAP* bitmap = picture(seed.bits_per_pixel, seed.type);
    const std::string path = folder + "/" + seed.name;
    if (bitmap == nullptr || !FreeImage_Save(seed.format, bitmap, path.c_str(), seed.flags)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      ++failures;
    }
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
  }
  return failures == 0 ? 0 : 1;
}
