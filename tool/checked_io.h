// FreeImage I/O over an open file that remembers what went wrong, because the library's decoders
// and encoders do not always say so themselves.
#ifndef BILEVELIZE_CHECKED_IO_H
#define BILEVELIZE_CHECKED_IO_H

#include <FreeImage.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>

class InputView;

// The visits to the end of the file, or reads and seeks without progress, that a decoder is allowed
// in a row before it is taken for looping there: the decoding child's and the fuzz target's.
constexpr unsigned kVisitsWithoutProgressAllowed = 1000;

// The stream and what has happened to it. Borrowed by the I/O functions as their handle; the
// owner opens and closes `stream`.
struct CheckedStream {
  std::FILE* stream = nullptr;
  bool read_came_short = false;   // some read returned less than it asked for
  bool read_got_nothing = false;  // some read asked for bytes at the end and got none
  bool write_failed = false;      // some write did not complete
  bool seek_failed = false;       // some seek was refused
  bool read_refused = false;      // some read of the view's own bytes was refused: damage

  // Decoders that ignore failed reads, or skip nothing, would loop for ever at the end of the file;
  // a whole file is read long before this stop. When `stop_looping_decoder` is set, it is called
  // (and must not return) once the decoder has visited the end of the file or made no progress
  // `visits_without_progress_allowed`+1 times in a row without a read that got bytes: a read at
  // the end that gets none, a seek that lands at the end, a read that asks for no bytes or a seek
  // that goes nowhere. `visits_without_progress` counts them; a rewind keeps it.
  void (*stop_looping_decoder)() = nullptr;
  unsigned visits_without_progress_allowed = 0;
  unsigned visits_without_progress = 0;

  // Reading (checked_stream_io) does not go through stdio, whose every call takes a lock: some
  // decoders read a byte at a time. `position` is where the decoder stands in the file; `buffer`
  // (made at the first read) holds `buffered` bytes of the file from offset `buffer_at`.
  std::int64_t position = 0;
  std::unique_ptr<unsigned char[]> buffer;
  std::int64_t buffer_at = 0;
  std::size_t buffered = 0;

  // When not null (borrowed, and kept alive by the owner while it is set), the decoder reads this
  // view of the file instead of the file itself: its reads and its size are the view's, and no
  // one read goes through the file's real end into the view's own bytes beyond it, and a read of
  // those that the view does not allow (InputView::read_allowed) gets nothing and sets
  // `read_refused` (the view's rule, in tool/input_view.h).
  const InputView* view = nullptr;
};

// FreeImageIO functions that read the file of a CheckedStream* handle, from its `position`, as
// stdio would: the same items returned, positions reached and seeks refused. Writes go to the
// stdio stream; stdio's own position is left where the last user of the stream put it.
FreeImageIO checked_stream_io();

// FreeImageIO functions that write, seek and tell through the stdio stream of a CheckedStream*
// handle, for the encoder.
FreeImageIO checked_output_io();

// Opens the file at `path` for reading, without blocking and without taking a terminal: nullptr
// when it cannot be opened or is not a regular file (a FIFO, a folder, a device, a socket). The
// stream's descriptor is closed on exec.
std::FILE* open_input_file(const char* path);

// fstat of the open descriptor `fd` into `status`, by a call that names no path, the one that the
// confined child may make on its input. False on failure.
bool descriptor_status(int fd, struct stat& status);

// Moves `checked`, and its stdio stream, back to the first byte, forgets what was read ahead and
// clears its read and seek flags (`read_refused` too). Returns false on failure.
bool rewind_checked_stream(CheckedStream& checked);

#endif  // BILEVELIZE_CHECKED_IO_H
