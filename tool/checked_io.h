// FreeImage I/O over a stdio stream that remembers what went wrong, because the library's
// decoders and encoders do not always say so themselves.
#ifndef BILEVELIZE_CHECKED_IO_H
#define BILEVELIZE_CHECKED_IO_H

#include <FreeImage.h>

#include <cstdio>

// The stream and what has happened to it. Borrowed by the I/O functions as their handle; the
// owner opens and closes `stream`.
struct CheckedStream {
  std::FILE* stream = nullptr;
  bool read_came_short = false;   // some read returned less than it asked for
  bool read_got_nothing = false;  // some read asked for bytes at the end and got none
  bool write_failed = false;      // some write did not complete
  bool seek_failed = false;       // some seek was refused
};

// FreeImageIO functions whose handle is a CheckedStream*.
FreeImageIO checked_stream_io();

// From now on, calls `stop` (which must not return) when a decoder, in any CheckedStream of the
// process, has visited the end of its file or made no progress `allowed`+1 times in a row without
// a read that got bytes: a read at the end that gets none, a seek that lands at the end, a read
// that asks for no bytes or a seek that goes nowhere. Decoders that ignore failed reads, or skip
// nothing, would otherwise loop there for ever; a whole file is read long before that.
void stop_decoders_reading_at_end(unsigned allowed, void (*stop)());

// Opens the file at `path` for reading. nullptr when it cannot be opened or is a folder.
std::FILE* open_input_file(const char* path);

// Moves `checked` back to its first byte and clears its read and seek flags. Returns false on
// failure.
bool rewind_checked_stream(CheckedStream& checked);

#endif  // BILEVELIZE_CHECKED_IO_H
