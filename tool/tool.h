// The command-line tool: loading the input, reporting the library's messages, saving the output.
#ifndef BILEVELIZE_TOOL_H
#define BILEVELIZE_TOOL_H

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct DecodeLimits;  // tool/decode_limits.h

// What a load needs to know about the process it runs in: the decoding child, a test and the fuzz
// target each pass their own, and nothing of it is kept between loads. The default is a process
// that is neither limited nor confined.
struct DecodeContext {
  // Limits that the loader lowers to the image's believed size right before its pixels are
  // decoded (limit_decoding); nullptr leaves the process's limits as they are. Borrowed.
  const DecodeLimits* limits = nullptr;
  // Stops a decoder that loops at the end of the file or without progress (CheckedStream's
  // stop_looping_decoder, which must not return) after this many visits in a row; nullptr: never.
  void (*stop_looping_decoder)() = nullptr;
  unsigned visits_without_progress_allowed = 0;
  // The bytes of memory the loader may count on, measured before the process lost the right to
  // read where that figure comes from; empty: measured when needed (memory_available).
  std::optional<std::uint64_t> memory_available;
  // Where threshold_into_output renders: a 1-bit `width` x `height` bitmap that stays owned by
  // `output_room` (do not unload it), or nullptr when it cannot be had.
  FIBITMAP* (*make_output)(void* output_room, unsigned width, unsigned height) = nullptr;
  void* output_room = nullptr;
};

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

// The decoding half of a run, as the confined child does it: loads `input` (called `path` in
// messages) in `context`, checks that it is an 8-bit standard bitmap, and thresholds it into the
// bitmap from context.make_output. Returns the threshold (-1..254) once that bitmap is complete,
// without printing it: whoever accepts the result prints its line (print_threshold_line). Returns
// nothing after printing why not ("Unsupported color mode.", "Not enough memory for the output
// image.", or the loader's line).
std::optional<int> threshold_into_output(const char* path, std::FILE* input,
                                         const DecodeContext& context);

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
// raised, with `data` (borrowed), until called again with nullptr. The loader watches the full
// decode this way.
void watch_library_messages(void (*watcher)(void* data, FREE_IMAGE_FORMAT format,
                                            const char* message),
                            void* data);

// Sends every later diagnostic of the image library, and of the TIFF codec underneath it, to
// report_library_message. Call first thing in the process; it stays in force until exit.
void install_library_reporter();

// The syncs that save_tiff_safely leaves for later when it is given them: the names of the
// results it renamed into the current folder without syncing them or the folder. Many saves then
// share one final sync (sync_saved_files).
struct PendingSyncs {
  std::vector<std::string> file_names;
};

// Writes `image` as a TIFF file at `file_name` in the current folder, replacing any file of that
// name only once the new one is completely written; the new file has the permission bits (0777)
// of the one it replaces, or those of a plain create. On a failure before the rename the old file
// is untouched; on any failure no temporary file is left. Without `pending` (nullptr), the new
// file is synced before the rename and the folder after it, and a folder that cannot be synced is
// a failure too: the new file is in place, but not known to be on disk. With `pending`, neither is
// synced: the name is added to `pending`, and the file is known to be on disk only once
// sync_saved_files has synced it. Returns false after printing "Could not save \"<file_name>\".".
bool save_tiff_safely(FIBITMAP* image, const char* file_name, PendingSyncs* pending = nullptr);

// As save_tiff_safely, for a file whose bytes are ready: `bytes`, written as they are (a result
// that a host made and sent back, say).
bool save_bytes_safely(const std::string& bytes, const char* file_name, PendingSyncs* pending);

// Syncs every file that `pending` names, then the current folder once, and empties `pending`.
// Returns the names of the files not known to be on disk: those that could not be opened or
// synced, or all of them when the folder could not be synced. Prints nothing.
std::vector<std::string> sync_saved_files(PendingSyncs& pending);

// The saver's line for a result not saved, "Could not save \"<file_name>\".", without a newline;
// print_could_not_save prints it.
std::string could_not_save_line(const std::string& file_name);
void print_could_not_save(const char* file_name);

// `text` with every byte below 0x20 and 0x7f written as a backslash and three octal digits
// ("\033"), as file(1) prints names and what it reads; every other byte as it is. The reporter
// prints the library's messages so, and the folder command the names of images.
std::string escape_control_bytes(const std::string& text);

#endif  // BILEVELIZE_TOOL_H
