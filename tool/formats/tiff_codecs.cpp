// TIFF's deflate pieces, judged without a second decode (but for pieces over 1 MiB). libtiff
// (built with libdeflate, as Debian's is) decodes a whole piece in one call of
// libdeflate_zlib_decompress, which checks the stream's end, its check value and that it makes no
// fewer bytes than the piece; a stream that holds more than the piece it takes without a word,
// leaving the stream's end and check value unseen. The look refuses here, before any decode, the
// pieces that cannot all be whole; the decoder's own call is made strict below, so that its single
// decode judges each stream whole.
#include "tool/formats/tiff_codecs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"

namespace {

// Pieces of more than this many decoded bytes (or twice as many coded ones) are judged by zlib too.
constexpr std::uint64_t kWholeBufferBytes = 1 << 20;

// Whether libtiff's deflate decodes are judged whole: set by the look at the directory to decode.
bool judging_deflate_streams = false;

// One distinct coded piece: `count` bytes at `offset` (inside the file) that decode to `bytes`.
struct CodedPiece {
  std::uint64_t offset = 0, count = 0, bytes = 0;
};

// Whether the distinct pieces of `listed`, each (offset, count) once, in file order, with the
// bytes that libtiff decodes it to (a whole tile for every tile, edge tiles too; a strip's own
// rows for each strip, the last one's fewer), can all be whole streams. False for a piece
// outside the file, one (offset, count) that must decode to two sizes (a strip's stream shared by
// the short last strip), a piece that would decode to more than deflate makes of its bytes, or
// pieces that together would, of the coded bytes they cover between them. What the walk then
// inflates is bounded by what deflate can make of the bytes the pieces really cover.
bool coded_pieces_can_be_whole(TIFF* tiff, const TiffPieces& listed, std::uint64_t file_size) {
  std::vector<CodedPiece> pieces;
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

// Inflates the zlib stream `in` of `in_bytes` through `stream` (made by inflateInit) a buffer at a
// time, into a reused buffer whose bytes are dropped. True when the stream ends, its check value
// holding, having decoded exactly `bytes`. The walk before judged pieces this large by zlib, and
// the two libraries' refusals are not shown to be the same everywhere (zlib refuses more code
// lengths than deflate defines, for one), so the large pieces keep this judge beside libdeflate's.
bool zlib_stream_is_whole(z_stream& stream, const unsigned char* in, std::size_t in_bytes,
                          std::uint64_t bytes) {
  if (inflateReset(&stream) != Z_OK) return false;
  static unsigned char output[64 * 1024];
  constexpr std::size_t kInputStep = 16 * 1024;
  std::size_t left = in_bytes;
  std::uint64_t decoded = 0;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t step = std::min(left, kInputStep);
      stream.next_in = const_cast<unsigned char*>(in + (in_bytes - left));
      stream.avail_in = uInt(step);
      left -= step;
    }
    stream.next_out = output;
    stream.avail_out = sizeof output;
    // Z_BUF_ERROR: the bytes end inside the stream; Z_DATA_ERROR: bad data or check value.
    const int state = inflate(&stream, Z_NO_FLUSH);
    decoded += sizeof output - stream.avail_out;
    if (decoded > bytes) return false;
    if (state == Z_STREAM_END) return decoded == bytes;
    if (state != Z_OK) return false;
  }
}

// Whether a large piece's stream, which libdeflate decoded whole, is whole to zlib too.
bool large_stream_is_whole_to_zlib(const void* in, std::size_t in_bytes, std::size_t bytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return true;  // no memory here: libdeflate's verdict stands
  const bool whole =
      zlib_stream_is_whole(stream, static_cast<const unsigned char*>(in), in_bytes, bytes);
  inflateEnd(&stream);
  return whole;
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

bool deflate_streams_judged() { return judging_deflate_streams; }

void stop_judging_deflate_streams() { judging_deflate_streams = false; }

bool tiff_pieces_can_be_whole(TIFF* tiff, std::uint64_t file_size) {
  judging_deflate_streams = false;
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
  judging_deflate_streams = true;
  return coded_pieces_can_be_whole(tiff, listed, file_size);
}

// libtiff's whole-piece decode, made strict while its streams are judged: the executable's
// definition comes before libdeflate's own for every library that the tool loads, and libtiff is
// the only one that calls it. A stream that holds more than the output (which libtiff takes, its
// end and check value unseen) is then bad data, as is the stream of a piece of more than 1 MiB
// (or of more than 2 MiB coded) that zlib does not decode whole: those few pieces are inflated
// twice. libtiff reports either as a decoding error, which the look's message rule takes for
// damage. Otherwise it is libdeflate's own.
extern "C" LIBDEFLATEEXPORT libdeflate_result LIBDEFLATEAPI libdeflate_zlib_decompress(
    libdeflate_decompressor* decompressor, const void* in, std::size_t in_bytes, void* out,
    std::size_t out_bytes, std::size_t* decoded) {
  const libdeflate_result result = libdeflate_zlib_decompress_ex(
      decompressor, in, in_bytes, out, out_bytes, nullptr, decoded);
  if (!judging_deflate_streams) return result;
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return LIBDEFLATE_BAD_DATA;
  if (result == LIBDEFLATE_SUCCESS && decoded == nullptr &&
      (out_bytes > kWholeBufferBytes || in_bytes > 2 * kWholeBufferBytes) &&
      !large_stream_is_whole_to_zlib(in, in_bytes, out_bytes)) {
    return LIBDEFLATE_BAD_DATA;
  }
  return result;
}
