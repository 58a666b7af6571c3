// The command-line tool: loading the input, reporting the library's messages, saving the output.
#ifndef BILEVELIZE_TOOL_H
#define BILEVELIZE_TOOL_H

#include <FreeImage.h>

#include <cstdio>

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
// borrowed, not closed). `path` names the file in messages and, for identification by extension,
// may be any name.
FIBITMAP* load_image_from_stream(const char* path, std::FILE* stream, int flags);

// The loader's lines for a missing, unopenable or damaged file and for an image too large for
// memory, also printed by the sandbox when the decoding child dies or its memory cannot be had.
void print_not_found(const char* path);  // "File \"<path>\" not found."
void print_too_large(
    const char* path);  // "Image \"<path>\" is too large for this machine's memory."

// Prints one diagnostic of the image library on standard output in its frame:
//   "\n*** <format name> Format\n<message> ***\n"
// The format name is "(null)" when the library has none for `format`; `message` is printed as it
// stands, never as a format template, except that in both every byte below 0x20 (a newline
// inside the message too) and 0x7f is printed as a backslash and three octal digits ("\033").
// Registered with FreeImage_SetOutputMessage.
void report_library_message(FREE_IMAGE_FORMAT format, const char* message);

// Keeps the library's diagnostics instead of printing them, until release_library_messages,
// which prints them in the order raised when `print` is true and drops them otherwise. The loader
// holds the messages of its look at the header, which the full decode raises again.
void hold_library_messages();
void release_library_messages(bool print);

// Also hands every later diagnostic of the library, printed or held, to `watcher` as it is
// raised, until called again with nullptr. The loader watches the full decode this way.
void watch_library_messages(void (*watcher)(FREE_IMAGE_FORMAT format, const char* message));

// Sends every later diagnostic of the image library, and of the TIFF codec underneath it, to
// report_library_message. Call first thing in the process; it stays in force until exit.
void install_library_reporter();

// Writes `image` as a TIFF file at `file_name` in the current folder, replacing any file of that
// name only once the new one is completely on disk; the new file has the permission bits (0777)
// of the one it replaces, or those of a plain create. On a failure before the rename the old file
// is untouched; on any failure no temporary file is left. A folder that cannot be synced after
// the rename is a failure too: the new file is in place, but not known to be on disk. Returns
// false after printing "Could not save \"<file_name>\".".
bool save_tiff_safely(FIBITMAP* image, const char* file_name);

#endif  // BILEVELIZE_TOOL_H
