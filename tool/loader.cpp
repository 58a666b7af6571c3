// Loading the input image: identification, a header-only look where the format allows it, and a
// full decode that is refused when the decoder ran out of file.
#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/tool.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

void print_not_found(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

void print_unsupported_format(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" is not in a supported image format.");
}

// How a format's decoder shows that it ran out of file.
enum class CutSign {
  kAnyShortRead,     // it reads exactly what the file's structure says is there
  kReadFindingNothing, // it reads ahead in blocks, so the last one legitimately comes up short
  kNone,             // it reads past the end of whole files, and checks what it needs itself
};

// The PNM formats share one signature test, so whether the file is text or binary is told by its
// magic number: "P1" to "P3" are text, "P4" to "P6" binary.
bool is_text_pnm(CheckedStream& input) {
  char magic[2] = {0, 0};
  const bool read = rewind_checked_stream(input) && std::fread(magic, 1, 2, input.stream) == 2;
  return read && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '3';
}

CutSign cut_sign_of(FREE_IMAGE_FORMAT format, CheckedStream& input) {
  switch (format) {
    case FIF_BMP:
    case FIF_PNG:
    case FIF_TIFF:
    case FIF_GIF:
    case FIF_XPM:
      return CutSign::kAnyShortRead;
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      // The text forms read one character past the last number and check every number they need.
      return is_text_pnm(input) ? CutSign::kNone : CutSign::kAnyShortRead;
    case FIF_J2K:
    case FIF_JP2:
      return CutSign::kNone;
    default:
      return CutSign::kReadFindingNothing;
  }
}

// True when the decoder that just read `input` wanted more bytes than the file holds.
bool decoder_ran_out_of_file(CutSign sign, const CheckedStream& input) {
  switch (sign) {
    case CutSign::kAnyShortRead:
      return input.read_came_short || input.seek_failed;
    case CutSign::kReadFindingNothing:
      return input.read_got_nothing || input.seek_failed;
    case CutSign::kNone:
      break;
  }
  return false;
}

FIBITMAP* load_identified(const char* path, int flags, CheckedStream& input) {
  FreeImageIO io = checked_stream_io();
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &input, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    print_unsupported_format(path);
    return nullptr;
  }

  const CutSign cut_sign = cut_sign_of(format, input);

  // Reading the header first lets an image of the wrong kind be refused without decoding it.
  if (FreeImage_FIFSupportsNoPixels(format)) {
    if (!rewind_checked_stream(input)) {
      print_not_found(path);
      return nullptr;
    }
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, &input, flags | FIF_LOAD_NOPIXELS);
    if (header == nullptr) {
      print_not_found(path);
      return nullptr;
    }
    if (!is_8bit_standard_bitmap(header)) return header;
    FreeImage_Unload(header);
  }

  if (!rewind_checked_stream(input)) {
    print_not_found(path);
    return nullptr;
  }
  FIBITMAP* image = FreeImage_LoadFromHandle(format, &io, &input, flags);
  if (image != nullptr && decoder_ran_out_of_file(cut_sign, input)) {
    FreeImage_Unload(image);
    image = nullptr;
  }
  if (image == nullptr) print_not_found(path);
  return image;
}

}  // namespace

FIBITMAP* load_image(const char* path, int flags) {
  std::FILE* stream = std::fopen(path, "rb");
  struct stat status;
  if (stream == nullptr || fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode)) {
    if (stream != nullptr) std::fclose(stream);
    print_not_found(path);
    return nullptr;
  }
  CheckedStream input;
  input.stream = stream;
  FIBITMAP* image = load_identified(path, flags, input);
  std::fclose(stream);
  return image;
}
