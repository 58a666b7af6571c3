// The view of a tiled TIFF or BigTIFF without SamplesPerPixel, which the decoder refuses.
#ifndef BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H
#define BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H

#include "tool/formats/file_bytes.h"
#include "tool/formats/tiff_codecs.h"
#include "tool/input_view.h"

// The file as the decoder accepts it: a tiled first directory without SamplesPerPixel, which
// then means 1 but which the decoder takes for grey and alpha, is shown as a copy of that
// directory with the entry SamplesPerPixel = 1 added in tag order, placed at the view's end (at
// an even offset), and the header pointing at it; in a TIFF or a BigTIFF alike. The copy is
// written from the tool's own reading of the directory, which must be libtiff's: one entry per
// tag (the first, which libtiff keeps), and tile arrays of exactly the pieces that libtiff reads
// (`read_by_library`, the directory's pieces as libtiff read the file itself): a file whose
// arrays are shorter than the picture's tiles (libtiff pads them with zeros), whose values differ
// from libtiff's, or with strip arrays besides, gets no view. Every other offset of the file, the
// copy's next-directory offset included, is unchanged, since the file's bytes all stay where they
// are, and what the directory points at (its tiles, its values stored out of line, its
// subdirectories) is kept as the file's own bytes: a directory that points at the header the
// view rewrites, or past the file's end, gets no view. The view allows the decoder the reads of
// its header and of the copy that libtiff makes, and no other read of its own bytes. An empty view
// otherwise (the decoder then judges the file).
InputView tiff_view(FileBytes& file, const TiffPieces& read_by_library);

#endif  // BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H
