// The view of a tiled TIFF or BigTIFF without SamplesPerPixel, which the decoder refuses.
#ifndef BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H
#define BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H

#include "tool/formats/file_bytes.h"
#include "tool/input_view.h"

// The file as the decoder accepts it: a tiled first directory without SamplesPerPixel, which
// then means 1 but which the decoder takes for grey and alpha, is shown as a copy of that
// directory with the entry SamplesPerPixel = 1 added in tag order, placed at the view's end (at
// an even offset), and the header pointing at it; in a TIFF or a BigTIFF alike. Every other
// offset of the file, the copy's next-directory offset included, is unchanged, since the file's
// bytes all stay where they are, and what the directory points at (its tiles, its values stored
// out of line, its subdirectories) is kept as the file's own bytes: a directory that points at
// the header the view rewrites, or past the file's end, gets no view. An empty view otherwise,
// also where the directory cannot be read (the decoder then judges it).
InputView tiff_view(FileBytes& file);

#endif  // BILEVELIZE_TOOL_FORMATS_TIFF_VIEW_H
