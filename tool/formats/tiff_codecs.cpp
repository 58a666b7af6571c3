// TIFF's deflate pieces, checked whole. libtiff (built with libdeflate, as Debian's is) decodes a
// piece in one call and takes a stream that holds more than the piece's bytes without a word,
// wherever its data changed, leaving the end of the piece unset; the only stream it checks whole
// is one that decodes to exactly the piece. Pieces of up to kWholeBufferBytes, as writers make
// them, are decoded in one call of libdeflate into a reused buffer, as fast as the decode; larger
// ones are inflated by zlib a buffer at a time, so that no piece takes the picture's memory.
#include "tool/formats/tiff_codecs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/formats/expansion_bounds.h"

namespace {

constexpr std::uint64_t kWholeBufferBytes = 1 << 20;

// A reused libdeflate decompressor, with buffers for one piece's coded and decoded bytes.
struct WholeDecoder {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::vector<unsigned char> coded, decoded;
  ~WholeDecoder() { libdeflate_free_decompressor(decompressor); }
};

// Decodes the zlib stream of `count` bytes at `offset` in one call. True when the stream ends,
// its check value holding, having decoded exactly `bytes` bytes; `count` and `bytes` are at most
// kWholeBufferBytes times two and once, and inside the file.
bool small_stream_is_whole(WholeDecoder& decoder, FileBytes& file, std::uint64_t offset,
                           std::uint64_t count, std::uint64_t bytes) {
  decoder.coded.resize(std::size_t(count));
  decoder.decoded.resize(std::size_t(bytes));
  if (!file.read_at(std::int64_t(offset), decoder.coded.data(), std::size_t(count))) return false;
  std::size_t decoded = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress(decoder.decompressor, decoder.coded.data(), std::size_t(count),
                                 decoder.decoded.data(), std::size_t(bytes), &decoded);
  return result == LIBDEFLATE_SUCCESS && decoded == bytes;
}

// Inflates the zlib stream of `count` bytes at `offset` through `stream` (made by inflateInit),
// into a reused buffer whose bytes are dropped. True when the stream ends, its check value
// holding, having decoded exactly `bytes` bytes, with every byte it read inside the file.
bool deflate_stream_is_whole(z_stream& stream, FileBytes& file, std::uint64_t offset,
                             std::uint64_t count, std::uint64_t bytes) {
  if (offset > file.size() || count > file.size() - offset) return false;
  if (!file.seek_to(std::int64_t(offset)) || inflateReset(&stream) != Z_OK) return false;
  static unsigned char input[16 * 1024];
  static unsigned char output[64 * 1024];
  std::uint64_t left = count, decoded = 0;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t got =
          file.read(input, std::size_t(std::min<std::uint64_t>(left, sizeof input)));
      left -= got;
      stream.next_in = input;
      stream.avail_in = uInt(got);
    }
    stream.next_out = output;
    stream.avail_out = sizeof output;
    // Z_BUF_ERROR: the byte count ends inside the stream; Z_DATA_ERROR: bad data or check value.
    const int state = inflate(&stream, Z_NO_FLUSH);
    decoded += sizeof output - stream.avail_out;
    if (decoded > bytes) return false;
    if (state == Z_STREAM_END) return decoded == bytes;
    if (state != Z_OK) return false;
  }
}

}  // namespace

bool tiff_pieces(TIFF* tiff, TiffPieces& pieces) {
  pieces.tiled = TIFFIsTiled(tiff) != 0;
  pieces.count = pieces.tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* byte_counts = nullptr;
  if (!TIFFGetField(tiff, pieces.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                    &byte_counts) ||
      !TIFFGetField(tiff, pieces.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      byte_counts == nullptr || offsets == nullptr) {
    return false;
  }
  pieces.offsets = offsets;
  pieces.byte_counts = byte_counts;
  return true;
}

bool tiff_pieces_decode_whole(TIFF* tiff, FileBytes& file) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return true;
  // Only one 8-bit sample a pixel decodes to an image that the gate passes; others it refuses.
  std::uint16_t bits = 0, samples = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (bits != 8 || samples != 1) return true;
  TiffPieces listed;
  if (!tiff_pieces(tiff, listed)) return true;
  const bool tiled = listed.tiled;
  const std::uint32_t pieces = listed.count;
  std::uint32_t height = 0, rows_per_strip = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::max<std::uint32_t>(1, std::min(rows_per_strip, height));
  const std::uint64_t whole = tiled ? std::uint64_t(TIFFTileSize64(tiff))
                                    : std::uint64_t(TIFFVStripSize64(tiff, rows_per_strip));
  if (whole == 0) return true;  // libtiff finds the layout unreadable, and says so to the decoder
  // Pieces that would decode to more than deflate can make of the whole file share bytes or lie:
  // the walk, which would cost as much as that decode, leaves them to the picture's bound on the
  // file (tiff.cpp) and to the decoder.
  if (times(pieces, whole) > times(file.size(), kDeflateBytesPerByte)) return true;
  const std::uint32_t strips_per_plane = (height + rows_per_strip - 1) / rows_per_strip;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return true;  // no memory here: the decoder will say so
  WholeDecoder decoder;
  bool whole_pieces = true;
  for (std::uint32_t i = 0; i < pieces && whole_pieces; ++i) {
    std::uint64_t bytes = whole;
    if (!tiled && strips_per_plane != 0) {
      const std::uint64_t first_row = std::uint64_t(i % strips_per_plane) * rows_per_strip;
      const std::uint32_t rows =
          std::uint32_t(std::min<std::uint64_t>(rows_per_strip, height - first_row));
      bytes = std::uint64_t(TIFFVStripSize64(tiff, rows));
    }
    const std::uint64_t offset = listed.offsets[i], count = listed.byte_counts[i];
    if (offset > file.size() || count > file.size() - offset) {
      whole_pieces = false;
    } else if (decoder.decompressor != nullptr && bytes <= kWholeBufferBytes &&
               count <= 2 * kWholeBufferBytes) {
      whole_pieces = small_stream_is_whole(decoder, file, offset, count, bytes);
    } else {
      whole_pieces = deflate_stream_is_whole(stream, file, offset, count, bytes);
    }
  }
  inflateEnd(&stream);
  return whole_pieces;
}
