// FreeImage I/O functions over a CheckedStream.
#include "tool/checked_io.h"

#include <sys/stat.h>

namespace {

unsigned visits_to_end_allowed = 0;
unsigned visits_to_end = 0;
void (*stop_at_end)() = nullptr;

void note_visit_to_end();

CheckedStream& as_checked(fi_handle handle) { return *static_cast<CheckedStream*>(handle); }

// True when `stream` stands at or past the end of its file.
bool at_end_of_file(std::FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && std::ftell(stream) >= status.st_size;
}

unsigned DLL_CALLCONV read_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  // A read of nothing makes no progress either: some decoders loop on rows of no bytes.
  if (size == 0 || count == 0) note_visit_to_end();
  const std::size_t items = std::fread(buffer, size, count, checked.stream);
  if (items != 0) visits_to_end = 0;  // the decoder is getting somewhere
  if (items < count) {
    checked.read_came_short = true;
    if (items == 0 && size != 0) {
      checked.read_got_nothing = true;
      note_visit_to_end();
    }
  }
  return static_cast<unsigned>(items);
}

unsigned DLL_CALLCONV write_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t items = std::fwrite(buffer, size, count, checked.stream);
  if (items < count) checked.write_failed = true;
  return static_cast<unsigned>(items);
}

// Counts one more visit of a decoder to the end of the file, and stops it past the allowance.
void note_visit_to_end() {
  if (stop_at_end != nullptr && ++visits_to_end > visits_to_end_allowed) stop_at_end();
}

int DLL_CALLCONV seek_checked(fi_handle handle, long offset, int origin) {
  CheckedStream& checked = as_checked(handle);
  const long before = stop_at_end != nullptr ? std::ftell(checked.stream) : 0;
  const int result = std::fseek(checked.stream, offset, origin);
  if (result != 0) checked.seek_failed = true;
  // Decoders that loop without reading do it by seeking to the end, or by seeking nowhere.
  if (result == 0 && stop_at_end != nullptr) {
    if (std::ftell(checked.stream) == before || at_end_of_file(checked.stream)) note_visit_to_end();
  }
  return result;
}

long DLL_CALLCONV tell_checked(fi_handle handle) { return std::ftell(as_checked(handle).stream); }

}  // namespace

FreeImageIO checked_stream_io() {
  FreeImageIO io;
  io.read_proc = read_checked;
  io.write_proc = write_checked;
  io.seek_proc = seek_checked;
  io.tell_proc = tell_checked;
  return io;
}

void stop_decoders_reading_at_end(unsigned allowed, void (*stop)()) {
  visits_to_end_allowed = allowed;
  visits_to_end = 0;
  stop_at_end = stop;
}

std::FILE* open_input_file(const char* path) {
  std::FILE* stream = std::fopen(path, "rb");
  struct stat status;
  if (stream != nullptr && (fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode))) {
    std::fclose(stream);
    stream = nullptr;
  }
  return stream;
}

bool rewind_checked_stream(CheckedStream& checked) {
  checked.read_came_short = false;
  checked.read_got_nothing = false;
  checked.seek_failed = false;
  std::clearerr(checked.stream);
  return std::fseek(checked.stream, 0, SEEK_SET) == 0;
}
