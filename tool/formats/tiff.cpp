// TIFF: the most its strips can decode to, read with libtiff, and the decoder's damage warning.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Most bytes of decoded data per byte of compressed data for each TIFF compression that can hold
// 8-bit pixels; 0 for those with no useful bound (the modern dictionary and arithmetic coders).
std::uint64_t tiff_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // a 2-byte run stands for 128 bytes
    case COMPRESSION_LZW:
      return 3641;  // a code of 9 bits or more, 4096 bytes at most
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;  // deflate's 258-byte match in 2 bits
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return 512;  // every 8x8 block costs at least one bit
    default:
      return 0;
  }
}

// libtiff reads the file through the checked stream, like FreeImage's own TIFF reader does.
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  return tmsize_t(
      std::fread(buffer, 1, std::size_t(size), static_cast<CheckedStream*>(handle)->stream));
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int origin) {
  std::FILE* stream = static_cast<CheckedStream*>(handle)->stream;
  if (std::fseek(stream, long(offset), origin) != 0) return toff_t(-1);
  return toff_t(std::ftell(stream));
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) {
  std::FILE* stream = static_cast<CheckedStream*>(handle)->stream;
  const long here = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  std::fseek(stream, here, SEEK_SET);
  return toff_t(size);
}
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// The most bytes the first directory's strips or tiles can decode to.
std::uint64_t tiff_most_decoded_bytes(CheckedStream& input) {
  if (std::fseek(input.stream, 0, SEEK_SET) != 0) return kNoLimit;
  TIFF* tiff = TIFFClientOpen("input", "rm", &input, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (tiff == nullptr) return kNoLimit;
  std::uint64_t most = kNoLimit;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t expansion = tiff_expansion(compression);
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t* byte_counts = nullptr;
  if (expansion != 0 &&
      TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byte_counts) &&
      byte_counts != nullptr) {
    std::uint64_t stored = 0;
    for (std::uint32_t i = 0; i < pieces; ++i)
      stored = std::min(kNoLimit - 1, stored + byte_counts[i]);
    most = times(stored, expansion);
  }
  TIFFClose(tiff);
  return most;
}

// Silently: the library's own reader has just read this directory and reported what is wrong
// with it.
bool tiff_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input, std::uint64_t) {
  const TIFFErrorHandler error_handler = TIFFSetErrorHandler(nullptr);
  const TIFFErrorHandler warning_handler = TIFFSetWarningHandler(nullptr);
  const std::uint64_t most = tiff_most_decoded_bytes(input);
  TIFFSetErrorHandler(error_handler);
  TIFFSetWarningHandler(warning_handler);
  return times(width, height) <= most;
}

// The decoder goes on past a strip that libtiff failed to read or decode, keeping whatever the
// buffer held, and says so once at the end.
bool tiff_message_shows_damage(const char* message) {
  return std::strstr(message, "Image may be incomplete or contain invalid data") != nullptr;
}

}  // namespace

FormatRules tiff_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;
  rules.file_can_hold = tiff_can_hold;
  rules.message_shows_damage = tiff_message_shows_damage;
  return rules;
}
