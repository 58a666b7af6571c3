// TIFF: the most its strips can decode to, read with libtiff, and the decoder's damage warning.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "tool/decode_limits.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Most bytes of decoded data per byte of compressed data for each TIFF compression that can hold
// 8-bit pixels; 0 for those whose coding has no bound the loader knows (LERC, which can store a
// constant block in a few bytes, and codecs it does not list), whose pictures get the allowance.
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
    case COMPRESSION_PIXARLOG:  // deflate too, over two bytes or more a sample
      return 1032;              // deflate's 258-byte match in 2 bits
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return 512;  // Huffman coding spends at least one bit on every 8x8 block
    case COMPRESSION_LZMA:
      // Its range coder's probabilities are 11-bit and adapt by a 32nd of the rest, so the likelier
      // outcome of a decision has at most 2017/2048 and costs at least 0.022 bits. The longest
      // match, 273 bytes, takes 14 decisions at least (4 to say "the last distance again", 10 for
      // its length): 0.308 bits, so 7090 bytes a byte (xz's densest output of zeros: 7067).
      return 8192;
    case COMPRESSION_ZSTD:
      return 32768;  // a block of at most 128 KiB costs a 3-byte header and a byte at least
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

// Bytes of the file that the first directory's strips or tiles can really hold: each piece's
// byte count capped at what the file has from its offset on, and all of them at the file's size
// (pieces may share bytes, a single strip may be cut into many). Without counts or offsets (libtiff
// may have made up counts that the file lacks or got wrong, which this caps too), the whole file.
std::uint64_t tiff_stored_bytes(TIFF* tiff, std::uint64_t file_size) {
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t* byte_counts = nullptr;
  std::uint64_t* offsets = nullptr;
  if (!TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byte_counts) ||
      !TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      byte_counts == nullptr || offsets == nullptr) {
    return file_size;
  }
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < pieces && stored < file_size; ++i) {
    const std::uint64_t there = offsets[i] < file_size ? file_size - offsets[i] : 0;
    stored += std::min(byte_counts[i], there);  // both at most file_size: no wrap
  }
  return std::min(stored, file_size);
}

// Whether the first directory's pieces can decode to `pixels` 8-bit pixels, from the bytes the
// file has for them at the compression's strongest ratio.
bool tiff_pieces_can_hold(CheckedStream& input, std::uint64_t pixels, std::uint64_t file_size) {
  // A directory that libtiff cannot read here bounds nothing: the allowance alone.
  TIFF* tiff = nullptr;
  if (std::fseek(input.stream, 0, SEEK_SET) == 0) {
    tiff = TIFFClientOpen("input", "rm", &input, tiff_read, tiff_write, tiff_seek, tiff_close,
                          tiff_size, tiff_map, tiff_unmap);
  }
  if (tiff == nullptr) return pixels <= kUnboundedFeatureAllowancePixels;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t expansion = tiff_expansion(compression);
  const bool can_hold = expansion != 0
                            ? pixels <= times(tiff_stored_bytes(tiff, file_size), expansion)
                            : pixels <= kUnboundedFeatureAllowancePixels;
  TIFFClose(tiff);
  return can_hold;
}

// Silently: the library's own reader has just read this directory and reported what is wrong
// with it.
bool tiff_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                   std::uint64_t file_size) {
  const TIFFErrorHandler error_handler = TIFFSetErrorHandler(nullptr);
  const TIFFErrorHandler warning_handler = TIFFSetWarningHandler(nullptr);
  const bool can_hold = tiff_pieces_can_hold(input, times(width, height), file_size);
  TIFFSetErrorHandler(error_handler);
  TIFFSetWarningHandler(warning_handler);
  return can_hold;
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
