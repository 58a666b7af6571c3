// The baseline of the whole-run benchmark: what any tool built on FreeImage must do at least for
// this job. Loads the image (identified as bilevelize identifies it), allocates a 1-bit image of
// the same size, saves it as "filtered.tif" with the same library writer, and releases both.
//   Usage: load_and_save <input_file>
#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: load_and_save <input_file>\n", stderr);
    return 2;
  }
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(argv[1]);
  FIBITMAP* source = FreeImage_Load(format, argv[1], 0);
  if (source == nullptr) return 1;
  FIBITMAP* output = FreeImage_Allocate(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)), 1);
  const bool saved = output != nullptr && FreeImage_Save(FIF_TIFF, output, "filtered.tif", 0);
  if (output != nullptr) FreeImage_Unload(output);
  FreeImage_Unload(source);
  return saved ? 0 : 1;
}
