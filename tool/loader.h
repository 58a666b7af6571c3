// The loader: identifies the input, looks at it before decoding, decodes it or refuses it.
#ifndef BILEVELIZE_TOOL_LOADER_H
#define BILEVELIZE_TOOL_LOADER_H

#include <FreeImage.h>

#include <cstdio>
#include <string>

#include "tool/decode_context.h"

// Loads the image at `path` with FreeImage load `flags`. The file is identified by its content,
// then by its name's extension. Returns a new bitmap that the caller releases with
// FreeImage_Unload, or nullptr after printing the one line that says why:
//   "File \"<path>\" not found."     missing, unopenable, not a regular file, or damaged file
//   "File \"<path>\" is not in a supported image format."    format unknown or not readable
//   "Image \"<path>\" is too large for this machine's memory."   its bitmaps would not fit
// A file whose header already shows that it is not an 8-bit standard bitmap, or whose format never
// decodes to one, is returned without its pixels decoded (its header only, or a 1 x 1 1-bit
// stand-in where the library has no header-only load): the caller's type check refuses it.
FIBITMAP* load_image(const char* path, int flags);

// As load_image, for a file already open for reading as `stream` (which must be seekable; it is
// borrowed, not closed), in the process that `context` describes. `path` names the file in
// messages and, for identification by extension, may be any name.
FIBITMAP* load_image_from_stream(const char* path, std::FILE* stream, int flags,
                                 const DecodeContext& context);

// The loader's lines for a missing, unopenable or damaged file and for an image too large for
// memory, also printed by the sandbox when the decoding child dies or its memory cannot be had.
void print_not_found(const char* path);  // "File \"<path>\" not found."
void print_too_large(
    const char* path);  // "Image \"<path>\" is too large for this machine's memory."
// The line that print_too_large prints for `path`, without its newline.
std::string too_large_line(const std::string& path);

#endif  // BILEVELIZE_TOOL_LOADER_H
