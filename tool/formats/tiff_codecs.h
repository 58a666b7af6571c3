// TIFF codecs whose damage the library's decoder passes over without a word: the coded strips or
// tiles of a directory must decode to exactly their rows, each judged by the decoder's own decode.
#ifndef BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H
#define BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H

#include <tiffio.h>

#include <cstdint>


// The strips or tiles of the directory that `tiff` has open, as libtiff reads them: `count` pieces,
// each at `offsets[i]` with `byte_counts[i]` bytes (arrays owned by `tiff`, unchecked against the
// file).
struct TiffPieces {
  bool tiled = false;
  std::uint32_t count = 0;
  const std::uint64_t* offsets = nullptr;
  const std::uint64_t* byte_counts = nullptr;
};

// Fills `pieces` for the directory that `tiff` has open; false when it has no offsets or no byte
// counts.
bool tiff_pieces(TIFF* tiff, TiffPieces& pieces);

// Whether the strips or tiles of the directory that `tiff` has open can each be one whole stream
// under their codec, as libtiff reads them, judged from their places and sizes alone (no byte of
// theirs read). Deflate: each distinct (offset, count) piece lies within the `file_size` bytes of
// the file, no stream is shared by two pieces of different sizes (a strip's stream by the short
// last strip), and no piece, nor all of them over the coded bytes they cover, would decode to
// more than deflate makes of those bytes. The streams themselves are judged by the decoder's one
// decode of each (libdeflate_zlib_decompress, defined with this function): one that makes more or
// fewer than its piece's bytes (a whole tile; a strip's own rows, the last strip's fewer), or
// whose check value fails, is a decoding error. Other codecs, pixels of other than one 8-bit
// sample (which the gate refuses undecoded), and a directory without offsets or byte counts are
// left to the decoder: true. Where deflate pieces are judged, the decodes that follow are judged
// until the next call or stop_judging_deflate_streams.
bool tiff_pieces_can_be_whole(TIFF* tiff, std::uint64_t file_size);

// Whether libtiff's deflate decodes in this process are judged whole, as the last call of
// tiff_pieces_can_be_whole set (libtiff then reports a stream that is not as a "Decoding error").
bool deflate_streams_judged();

// Leaves libtiff's deflate decodes to libdeflate as it is, until tiff_pieces_can_be_whole judges.
void stop_judging_deflate_streams();

#endif  // BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H
