// TIFF codecs whose damage the library's decoder passes over without a word, walked before it
// runs: the coded strips or tiles of a directory are decoded once into a small buffer, with no
// pixel memory, and must decode to exactly their rows.
#ifndef BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H
#define BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H

#include <tiffio.h>

#include <cstdint>

#include "tool/formats/file_bytes.h"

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

// Whether the strips or tiles of the directory that `tiff` has open (read from `file`, which
// libtiff may read through too: the cursor is left anywhere) decode whole under their codec, as
// libtiff reads them. Deflate: each distinct (offset, count) piece, walked once, is one zlib
// stream (its bits reversed first under FillOrder 2, as libtiff reverses them), within the file,
// whose check value holds and which decodes to exactly the piece's own bytes (a whole tile; a
// strip's own rows, the last strip's fewer: one that holds a whole strip's rows leaves the
// library's rows unset). Pieces that cannot all be whole (one stream that two pieces of different
// sizes share, or more decoded bytes than deflate makes of the coded bytes they cover) are not.
// Other codecs, pixels of other than one 8-bit sample (which the gate refuses undecoded), and a
// directory without offsets or byte counts are left to the decoder: true.
bool tiff_pieces_decode_whole(TIFF* tiff, FileBytes& file);

#endif  // BILEVELIZE_TOOL_FORMATS_TIFF_CODECS_H
