// TIFF: the most its strips can decode to, read with libtiff, and the decoder's damage warning.
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"
#include "tool/formats/tiff_codecs.h"
#include "tool/formats/tiff_view.h"

namespace {

// Most bytes of decoded data per byte of compressed data for each TIFF compression that can hold
// 8-bit pixels (tool/formats/expansion_bounds.h gives each one's reasoning); 0 for those whose
// coding has no bound the loader knows (LERC, which can store a constant block in a few bytes, and
// codecs it does not list), whose pictures get the allowance.
std::uint64_t tiff_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return kPackBitsBytesPerByte;
    case COMPRESSION_LZW:
      return kTiffLzwBytesPerByte;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PIXARLOG:  // deflate too, over two bytes or more a sample
      return kDeflateBytesPerByte;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return kHuffmanJpegPixelsPerByte;
    case COMPRESSION_LZMA:
      return kLzmaBytesPerByte;
    case COMPRESSION_ZSTD:
      return kZstdBytesPerByte;
    default:
      return 0;
  }
}

// libtiff reads the file through a FileBytes reader over the checked stream's descriptor, at the
// reader's cursor; FreeImage's own TIFF reader goes through the checked stream itself.
FileBytes& as_file(thandle_t handle) { return *static_cast<FileBytes*>(handle); }
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  return tmsize_t(as_file(handle).read(buffer, std::size_t(size)));
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int origin) {
  FileBytes& file = as_file(handle);
  const std::int64_t from = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? file.position()
                            : origin == SEEK_END ? std::int64_t(file.size())
                                                 : -1;
  std::int64_t target;
  if (from < 0 || __builtin_add_overflow(from, std::int64_t(offset), &target) ||
      !file.seek_to(target)) {
    return toff_t(-1);
  }
  return toff_t(file.position());
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return toff_t(as_file(handle).size()); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Bytes of the file that the first directory's strips or tiles can really hold: each piece's
// byte count capped at what the file has from its offset on, and all of them at the file's size
// (pieces may share bytes, a single strip may be cut into many). Without counts or offsets (libtiff
// may have made up counts that the file lacks or got wrong, which this caps too), the whole file.
std::uint64_t tiff_stored_bytes(TIFF* tiff, std::uint64_t file_size) {
  TiffPieces pieces;
  if (!tiff_pieces(tiff, pieces)) return file_size;
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < pieces.count && stored < file_size; ++i) {
    const std::uint64_t at = pieces.offsets[i];
    const std::uint64_t there = at < file_size ? file_size - at : 0;
    stored += std::min(pieces.byte_counts[i], there);  // both at most file_size: no wrap
  }
  return std::min(stored, file_size);
}

// Whether FreeImage's plain tiled reader would write past its bitmap: it makes a picture of two
// 8-bit samples a pixel an 8-bit bitmap, one byte a pixel, and copies each tile's rows into it
// whole, two bytes a pixel, so that the rows of the right-hand tiles run past the bitmap's end.
// It reads so a contiguous tiled picture whose photometric interpretation (as libtiff read it;
// none when absent) is not one it reads another way (grey or palette, as grey and alpha through
// strips; the YCbCr, CIE L*a*b* and LogLuv ones, which it converts), nor signed samples (a 16-bit
// bitmap, whose rows fit).
bool tiled_reader_overruns_bitmap(TIFF* tiff) {
  std::uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = 0xFFFF, sample_format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &sample_format);
  if (!TIFFIsTiled(tiff) || bits != 8 || samples != 2 || planar != PLANARCONFIG_CONTIG ||
      sample_format == SAMPLEFORMAT_INT) {
    return false;
  }
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGLUV:
      return false;
    default:
      return true;
  }
}

// What the first directory's pieces, as libtiff reads them in `tiff` (over `file`), can decode to
// in 8-bit pixels: the bytes the file has for them at the compression's strongest ratio.
FileCapacity tiff_pieces_capacity(TIFF* tiff, FileBytes& file) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t expansion = tiff_expansion(compression);
  return expansion != 0 ? holds_at_most(times(tiff_stored_bytes(tiff, file.size()), expansion))
                        : FileCapacity();
}

}  // namespace

// The decoder goes on past a strip that libtiff failed to read or decode, keeping whatever the
// buffer held, and says so once at the end; not always of a deflate strip, whose decoding error,
// where the look judges the streams, is damage.
bool tiff_message_shows_damage(const char* message) {
  static const char kDeflateDamage[] = "ZIPDecode: Decoding error at scanline";
  return std::strstr(message, "Image may be incomplete or contain invalid data") != nullptr ||
         (deflate_streams_judged() &&
          std::strncmp(message, kDeflateDamage, sizeof kDeflateDamage - 1) == 0);
}

// Silently: the library's own reader reads this directory too, and reports what is wrong with it.
// A directory that libtiff cannot read here bounds nothing (the allowance alone), and is left to
// the decoder, without a view.
FormatLook tiff_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  stop_judging_deflate_streams();
  const TIFFErrorHandler error_handler = TIFFSetErrorHandler(nullptr);
  const TIFFErrorHandler warning_handler = TIFFSetWarningHandler(nullptr);
  file.seek_to(0);
  TIFF* tiff = TIFFClientOpen("input", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (tiff != nullptr) {
    look.capacity = tiff_pieces_capacity(tiff, file);
    look.safe_to_decode =
        !tiled_reader_overruns_bitmap(tiff) && tiff_pieces_can_be_whole(tiff, file.size());
    TiffPieces pieces;
    if (look.safe_to_decode && tiff_pieces(tiff, pieces)) look.view = tiff_view(file, pieces);
    TIFFClose(tiff);
  }
  TIFFSetErrorHandler(error_handler);
  TIFFSetWarningHandler(warning_handler);
  return look;
}
