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

// One distinct coded piece: `count` bytes at `offset` (inside the file) that decode to `bytes`.
struct CodedPiece {
  std::uint64_t offset = 0, count = 0, bytes = 0;
};

// Lists in `pieces` the distinct pieces of `listed`, each (offset, count) once, in file order, with
// the bytes that libtiff decodes it to: a whole tile for every tile, edge tiles too; a strip's own
// rows for each strip, the last one's fewer. False when they cannot all be whole streams: a piece
// outside the file, one (offset, count) that must decode to two sizes (a strip's stream shared by
// the short last strip), a piece that would decode to more than deflate makes of its bytes, or
// pieces that together would, of the coded bytes they cover between them. What the walk then
// inflates is bounded by what deflate can make of the bytes the pieces really cover.
bool list_coded_pieces(TIFF* tiff, const TiffPieces& listed, std::uint64_t file_size,
                       std::vector<CodedPiece>& pieces) {
  std::uint32_t height = 0, rows_per_strip = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::max<std::uint32_t>(1, std::min(rows_per_strip, height));
  const std::uint64_t whole = listed.tiled ? std::uint64_t(TIFFTileSize64(tiff))
                                           : std::uint64_t(TIFFVStripSize64(tiff, rows_per_strip));
  const std::uint32_t strips_per_plane = (height + rows_per_strip - 1) / rows_per_strip;
  pieces.reserve(listed.count);
  for (std::uint32_t i = 0; i < listed.count; ++i) {
    CodedPiece piece;
    piece.offset = listed.offsets[i];
    piece.count = listed.byte_counts[i];
    piece.bytes = whole;
    if (!listed.tiled && strips_per_plane != 0) {
      const std::uint64_t first_row = std::uint64_t(i % strips_per_plane) * rows_per_strip;
      const std::uint32_t rows =
          std::uint32_t(std::min<std::uint64_t>(rows_per_strip, height - first_row));
      piece.bytes = std::uint64_t(TIFFVStripSize64(tiff, rows));
    }
    if (piece.offset > file_size || piece.count > file_size - piece.offset ||
        piece.bytes > times(piece.count, kDeflateBytesPerByte)) {
      return false;
    }
    pieces.push_back(piece);
  }
  std::sort(pieces.begin(), pieces.end(), [](const CodedPiece& a, const CodedPiece& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.count < b.count;
  });
  std::size_t kept = 0;
  std::uint64_t covered = 0, covered_to = 0, decoded = 0;
  for (const CodedPiece& piece : pieces) {
    if (kept != 0 && pieces[kept - 1].offset == piece.offset &&
        pieces[kept - 1].count == piece.count) {
      if (pieces[kept - 1].bytes != piece.bytes) return false;
      continue;
    }
    const std::uint64_t end = piece.offset + piece.count;  // inside the file: no wrap
    if (end > covered_to) covered += end - std::max(piece.offset, covered_to), covered_to = end;
    decoded = plus(decoded, piece.bytes);
    pieces[kept++] = piece;
  }
  pieces.resize(kept);
  return decoded <= times(covered, kDeflateBytesPerByte);
}

// Decodes the zlib stream of `piece` in one call, its bits reversed first when `reversed`. True
// when the stream ends, its check value holding, having decoded exactly the piece's bytes; its
// count and bytes are at most kWholeBufferBytes times two and once.
bool small_stream_is_whole(WholeDecoder& decoder, FileBytes& file, const CodedPiece& piece,
                           bool reversed) {
  decoder.coded.resize(std::size_t(piece.count));
  decoder.decoded.resize(std::size_t(piece.bytes));
  if (!file.read_at(std::int64_t(piece.offset), decoder.coded.data(), decoder.coded.size()))
    return false;
  if (reversed) TIFFReverseBits(decoder.coded.data(), tmsize_t(decoder.coded.size()));
  std::size_t decoded = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress(decoder.decompressor, decoder.coded.data(), decoder.coded.size(),
                                 decoder.decoded.data(), decoder.decoded.size(), &decoded);
  return result == LIBDEFLATE_SUCCESS && decoded == piece.bytes;
}

// Inflates the zlib stream of `piece` through `stream` (made by inflateInit), its bits reversed
// first when `reversed`, into a reused buffer whose bytes are dropped. True when the stream ends,
// its check value holding, having decoded exactly the piece's bytes.
bool deflate_stream_is_whole(z_stream& stream, FileBytes& file, const CodedPiece& piece,
                             bool reversed) {
  if (!file.seek_to(std::int64_t(piece.offset)) || inflateReset(&stream) != Z_OK) return false;
  static unsigned char input[16 * 1024];
  static unsigned char output[64 * 1024];
  std::uint64_t left = piece.count, decoded = 0;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t got =
          file.read(input, std::size_t(std::min<std::uint64_t>(left, sizeof input)));
      if (reversed) TIFFReverseBits(input, tmsize_t(got));
      left -= got;
      stream.next_in = input;
      stream.avail_in = uInt(got);
    }
    stream.next_out = output;
    stream.avail_out = sizeof output;
    // Z_BUF_ERROR: the byte count ends inside the stream; Z_DATA_ERROR: bad data or check value.
    const int state = inflate(&stream, Z_NO_FLUSH);
    decoded += sizeof output - stream.avail_out;
    if (decoded > piece.bytes) return false;
    if (state == Z_STREAM_END) return decoded == piece.bytes;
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
  std::vector<CodedPiece> pieces;
  if (!list_coded_pieces(tiff, listed, file.size(), pieces)) return false;
  // libtiff reverses the bits of every coded byte before it inflates them where the fill order
  // is 2 (deflate leaves that to it); values other than 1 and 2 it ignores, keeping 1.
  std::uint16_t fill_order = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill_order);
  const bool reversed = fill_order == FILLORDER_LSB2MSB;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return true;  // no memory here: the decoder will say so
  WholeDecoder decoder;
  bool whole_pieces = true;
  for (std::size_t i = 0; i < pieces.size() && whole_pieces; ++i) {
    const CodedPiece& piece = pieces[i];
    if (decoder.decompressor != nullptr && piece.bytes <= kWholeBufferBytes &&
        piece.count <= 2 * kWholeBufferBytes) {
      whole_pieces = small_stream_is_whole(decoder, file, piece, reversed);
    } else {
      whole_pieces = deflate_stream_is_whole(stream, file, piece, reversed);
    }
  }
  inflateEnd(&stream);
  return whole_pieces;
}
