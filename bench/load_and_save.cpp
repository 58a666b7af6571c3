// The baseline of the whole-run benchmark: what any tool built on FreeImage must do at least for
// this job. Loads the image (identified as bilevelize identifies it), fills a 1-bit image of the
// same size with the given ready-made result bits, saves it as "filtered.tif" with the same
// library writer and flags, and releases both. The result bits matter: the TIFF encoder's cost
// depends on the picture it compresses. Like bilevelize, it keeps the TIFF codec's messages off
// standard error: the codec reports each EXIF tag it looks up and does not know, dozens a file.
// With --save-only it skips the load: the library's save of the result alone, the share of the
// run that no tool can shorten. With --own-work it loads the image the same way, then times the
// tool's own work between load and save alone (the histogram, the threshold and the rendering
// into a 1-bit bitmap whose pages are already touched), and prints its CPU time in seconds on
// the last line. With --with-own-work it is the floor in one process: the load, the tool's own
// work into the 1-bit bitmap that the save then fills with the result bits, and the save; timed
// against the floor's two processes (bench/huge-pages.sh's "floor" row), it shows how far the
// rounds' differences stray from zero where nothing differs but the noise.
//   Usage: load_and_save <input_file> <result bits>
//          load_and_save --with-own-work <input_file> <result bits>
//          load_and_save --save-only <width> <height> <result bits>
//          load_and_save --own-work <input_file>
//          load_and_save --dump-bits <1-bit TIFF> <result bits>   (prepares the bits file)
#include <FreeImage.h>
#include <tiffio.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binarisation/binarisation.h"

namespace {

std::size_t bitmap_size(FIBITMAP* bitmap) {
  return std::size_t(FreeImage_GetPitch(bitmap)) * FreeImage_GetHeight(bitmap);
}

int dump_bits(const char* tiff, const char* bits_path) {
  FIBITMAP* result = FreeImage_Load(FIF_TIFF, tiff, 0);
  if (result == nullptr || FreeImage_GetBPP(result) != 1) return 1;
  std::FILE* out = std::fopen(bits_path, "wb");
  const bool written =
      out != nullptr &&
      std::fwrite(FreeImage_GetBits(result), 1, bitmap_size(result), out) == bitmap_size(result);
  if (out != nullptr) std::fclose(out);
  FreeImage_Unload(result);
  return written ? 0 : 1;
}

// Saves as "filtered.tif" `output`, a 1-bit image, filled with the bits in `bits_path`, with the
// resolution of `source` when there is one. True when the bits were there and the save worked.
bool save_result_in(FIBITMAP* output, FIBITMAP* source, const char* bits_path) {
  RGBQUAD* palette = FreeImage_GetPalette(output);
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  std::FILE* bits = std::fopen(bits_path, "rb");
  const bool filled =
      bits != nullptr &&
      std::fread(FreeImage_GetBits(output), 1, bitmap_size(output), bits) == bitmap_size(output);
  if (bits != nullptr) std::fclose(bits);
  if (source != nullptr) {
    FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
  }
  return filled && FreeImage_Save(FIF_TIFF, output, "filtered.tif", 0);
}

// The same into a new `width` x `height` 1-bit image.
bool save_result(int width, int height, FIBITMAP* source, const char* bits_path) {
  FIBITMAP* output = FreeImage_Allocate(width, height, 1);
  if (output == nullptr) return false;
  const bool saved = save_result_in(output, source, bits_path);
  FreeImage_Unload(output);
  return saved;
}

FIBITMAP* load_as_bilevelize_does(const char* path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  return FreeImage_Load(format, path, 0);
}

double process_cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

int time_own_work(const char* path) {
  FIBITMAP* source = load_as_bilevelize_does(path);
  if (source == nullptr || !is_8bit_standard_bitmap(source)) return 1;
  FIBITMAP* output =
      FreeImage_Allocate(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)), 1);
  if (output == nullptr) return 1;
  std::memset(FreeImage_GetBits(output), 0, bitmap_size(output));
  const double started = process_cpu_seconds();
  draw_bilevel_image(source, output);
  const double spent = process_cpu_seconds() - started;
  std::printf("%.6f\n", spent);
  FreeImage_Unload(output);
  FreeImage_Unload(source);
  return 0;
}

// The floor in one process: the load, the own work into the output, and the save of the result
// bits from that same output.
int load_work_and_save(const char* path, const char* bits_path) {
  FIBITMAP* source = load_as_bilevelize_does(path);
  if (source == nullptr || !is_8bit_standard_bitmap(source)) return 1;
  FIBITMAP* output =
      FreeImage_Allocate(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)), 1);
  bool saved = false;
  if (output != nullptr) {
    draw_bilevel_image(source, output);
    saved = save_result_in(output, source, bits_path);
    FreeImage_Unload(output);
  }
  FreeImage_Unload(source);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  if (argc == 4 && std::strcmp(argv[1], "--dump-bits") == 0) return dump_bits(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--own-work") == 0) return time_own_work(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--with-own-work") == 0)
    return load_work_and_save(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--save-only") == 0) {
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    return width > 0 && height > 0 && save_result(width, height, nullptr, argv[4]) ? 0 : 1;
  }
  if (argc != 3) {
    std::fputs("Usage: load_and_save <input_file> <result bits>\n", stderr);
    return 2;
  }
  FIBITMAP* source = load_as_bilevelize_does(argv[1]);
  if (source == nullptr) return 1;
  const bool saved = save_result(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)),
                                 source, argv[2]);
  FreeImage_Unload(source);
  return saved ? 0 : 1;
}
