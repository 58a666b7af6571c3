// FreeImage I/O functions over a CheckedStream.
#include "tool/checked_io.h"

namespace {

CheckedStream& as_checked(fi_handle handle) { return *static_cast<CheckedStream*>(handle); }

unsigned DLL_CALLCONV read_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t items = std::fread(buffer, size, count, checked.stream);
  if (items < count) {
    checked.read_came_short = true;
    if (items == 0 && size != 0) checked.read_got_nothing = true;
  }
  return static_cast<unsigned>(items);
}

unsigned DLL_CALLCONV write_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t items = std::fwrite(buffer, size, count, checked.stream);
  if (items < count) checked.write_failed = true;
  return static_cast<unsigned>(items);
}

int DLL_CALLCONV seek_checked(fi_handle handle, long offset, int origin) {
  CheckedStream& checked = as_checked(handle);
  const int result = std::fseek(checked.stream, offset, origin);
  if (result != 0) checked.seek_failed = true;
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

bool rewind_checked_stream(CheckedStream& checked) {
  checked.read_came_short = false;
  checked.read_got_nothing = false;
  checked.seek_failed = false;
  std::clearerr(checked.stream);
  return std::fseek(checked.stream, 0, SEEK_SET) == 0;
}
