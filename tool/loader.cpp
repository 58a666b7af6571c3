// Loading the input image: identification, a header-only look where the format allows it, and a
// full decode that is refused when the decoder ran out of file.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/library_guards.h"
#include "tool/size_limits.h"
#include "tool/tool.h"

namespace {

void print_not_found(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

void print_too_large(const char* path) {
  std::printf("%s%s%s\n", "Image \"", path, "\" is too large for this machine's memory.");
}

void print_unsupported_format(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" is not in a supported image format.");
}

// How a format's decoder shows that it ran out of file.
enum class CutSign {
  kAnyShortRead,        // it reads exactly what the file's structure says is there
  kReadFindingNothing,  // it reads ahead in blocks, so the last one legitimately comes up short
  kNone,                // it reads past the end of whole files, and checks what it needs itself
};

// The PNM formats share one signature test, so whether the file is text or binary is told by its
// magic number: "P1" to "P3" are text, "P4" to "P6" binary.
bool is_text_pnm(CheckedStream& input) {
  char magic[2] = {0, 0};
  const bool read = rewind_checked_stream(input) && std::fread(magic, 1, 2, input.stream) == 2;
  return read && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '3';
}

// TARGA images of types 9 to 11 are run-length encoded; their decoder reads through a cache.
bool is_run_length_targa(CheckedStream& input) {
  unsigned char start[3] = {0, 0, 0};
  const bool read = rewind_checked_stream(input) && std::fread(start, 1, 3, input.stream) == 3;
  return read && start[2] >= 9 && start[2] <= 11;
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
    case FIF_TARGA:
      // The cache comes up short on whole files; cut ones are found by walking their packets.
      return is_run_length_targa(input) ? CutSign::kNone : CutSign::kAnyShortRead;
    case FIF_J2K:
    case FIF_JP2:
      // OpenJPEG reads past the end of whole JP2 files, and refuses cut code streams itself.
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

// What the loader learns before it lets the decoder allocate any pixels.
enum class Precheck { kDecode, kWrongKind, kDamaged, kTooLarge };

// Reads the header alone where the format allows it, so that an image of the wrong kind is refused
// without decoding it (returned in `wrong_kind`, pixels absent), and a header that promises more
// pixels than the file can hold, or than memory can take, is refused before they are allocated.
Precheck check_before_decoding(FREE_IMAGE_FORMAT format, int flags, CheckedStream& input,
                               std::uint64_t file_size, FIBITMAP*& wrong_kind) {
  std::uint64_t width = 0, height = 0;
  if (FreeImage_FIFSupportsNoPixels(format)) {
    if (!rewind_checked_stream(input)) return Precheck::kDamaged;
    FreeImageIO io = checked_stream_io();
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, &input, flags | FIF_LOAD_NOPIXELS);
    if (header == nullptr) return Precheck::kDamaged;
    if (!is_8bit_standard_bitmap(header)) {
      wrong_kind = header;
      return Precheck::kWrongKind;
    }
    width = FreeImage_GetWidth(header);
    height = FreeImage_GetHeight(header);
    FreeImage_Unload(header);
  } else if (!frame_size_from_file(format, input, width, height)) {
    return Precheck::kDecode;
  }
  if (!file_can_hold(format, width, height, input, file_size)) return Precheck::kDamaged;
  if (bitmap_bytes(width, height, 8) + bitmap_bytes(width, height, 1) > memory_available()) {
    return Precheck::kTooLarge;
  }
  return Precheck::kDecode;
}

FIBITMAP* load_identified(const char* path, int flags, CheckedStream& input,
                          std::uint64_t file_size) {
  FreeImageIO io = checked_stream_io();
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &input, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    print_unsupported_format(path);
    return nullptr;
  }
  const CutSign cut_sign = cut_sign_of(format, input);
  if (!decoder_can_take(format, input)) {
    print_not_found(path);
    return nullptr;
  }

  // The full decode reads the header again and raises the same diagnostics, so those of the
  // look at the header are shown only when no full decode follows.
  FIBITMAP* wrong_kind = nullptr;
  hold_library_messages();
  const Precheck precheck = check_before_decoding(format, flags, input, file_size, wrong_kind);
  release_library_messages(precheck != Precheck::kDecode);
  switch (precheck) {
    case Precheck::kWrongKind:
      return wrong_kind;
    case Precheck::kDamaged:
      print_not_found(path);
      return nullptr;
    case Precheck::kTooLarge:
      print_too_large(path);
      return nullptr;
    case Precheck::kDecode:
      break;
  }

  FIBITMAP* image = nullptr;
  if (rewind_checked_stream(input)) image = FreeImage_LoadFromHandle(format, &io, &input, flags);
  if (image != nullptr && decoder_ran_out_of_file(cut_sign, input)) {
    FreeImage_Unload(image);
    image = nullptr;
  }
  if (image == nullptr) print_not_found(path);
  return image;
}

}  // namespace

FIBITMAP* load_image_from_stream(const char* path, std::FILE* stream, int flags) {
  // The decoders need to move around the file, and its size bounds what it can hold.
  long size = -1;
  if (std::fseek(stream, 0, SEEK_END) == 0) size = std::ftell(stream);
  if (size < 0) {
    print_not_found(path);
    return nullptr;
  }
  CheckedStream input;
  input.stream = stream;
  if (!rewind_checked_stream(input)) {
    print_not_found(path);
    return nullptr;
  }
  return load_identified(path, flags, input, std::uint64_t(size));
}

FIBITMAP* load_image(const char* path, int flags) {
  std::FILE* stream = std::fopen(path, "rb");
  struct stat status;
  if (stream == nullptr || fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode)) {
    if (stream != nullptr) std::fclose(stream);
    print_not_found(path);
    return nullptr;
  }
  FIBITMAP* image = load_image_from_stream(path, stream, flags);
  std::fclose(stream);
  return image;
}
