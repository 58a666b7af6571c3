// FreeImage I/O functions over a CheckedStream.
#include "tool/checked_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "tool/input_view.h"

namespace {

// Bytes read ahead at a time. A request of a quarter of that or more skips the buffer and reads
// straight into the decoder's memory: copying it once more would cost more than the call saved.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
constexpr std::size_t kDirectReadBytes = kReadAheadBytes / 4;

CheckedStream& as_checked(fi_handle handle) { return *static_cast<CheckedStream*>(handle); }

// Counts one more visit of a decoder to the end of the file, and stops it past the allowance.
void note_visit_to_end(CheckedStream& checked) {
  if (checked.stop_looping_decoder != nullptr &&
      ++checked.visits_without_progress > checked.visits_without_progress_allowed) {
    checked.stop_looping_decoder();
  }
}

// The size of the file now (of its view, when it has one), or -1 when it cannot be read.
std::int64_t file_size(const CheckedStream& checked) {
  if (checked.view != nullptr) return checked.view->size();
  struct stat status;
  return descriptor_status(fileno(checked.stream), status) ? std::int64_t(status.st_size) : -1;
}

// True when `position` lies at or past the end of the file. A position that the read-ahead
// buffer holds a byte of lies before it, and needs no call to the system to say so: some decoders
// seek before every few bytes they read.
bool at_or_past_end(const CheckedStream& checked, std::int64_t position) {
  const std::uint64_t ahead = std::uint64_t(position - checked.buffer_at);
  if (position >= checked.buffer_at && ahead < checked.buffered) return false;
  const std::int64_t size = file_size(checked);
  return size >= 0 && position >= size;
}

// Reads up to `count` bytes of the file at `offset` into `bytes`, as many as are there. A read
// error ends it, as the end of the file does. Through the view, when the stream has one.
std::size_t read_file_at(const CheckedStream& checked, std::int64_t offset, unsigned char* bytes,
                         std::size_t count) {
  if (checked.view != nullptr) {
    return checked.view->read_at(fileno(checked.stream), offset, bytes, count);
  }
  return pread_fully(fileno(checked.stream), offset, bytes, count);
}

// Copies up to `count` bytes of the file from the stream's position into `bytes`, through the
// read-ahead buffer, and moves the position past them. Returns how many there were.
std::size_t read_bytes(CheckedStream& checked, unsigned char* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    // One read does not go through the file's real end into the view's own bytes beyond it: it
    // comes up short there, as it would on the file (tool/input_view.h).
    if (got != 0 && checked.view != nullptr && checked.view->is_real_end(checked.position)) break;
    const std::int64_t ahead = checked.position - checked.buffer_at;
    if (ahead >= 0 && std::uint64_t(ahead) < checked.buffered) {
      const std::size_t part = std::min(count - got, checked.buffered - std::size_t(ahead));
      std::memcpy(bytes + got, checked.buffer.get() + ahead, part);
      got += part;
      checked.position += std::int64_t(part);
      continue;
    }
    // Without memory for the buffer (the decoder's limits may leave none), every read goes
    // straight to the file.
    if (count - got < kDirectReadBytes && checked.buffer == nullptr) {
      checked.buffer.reset(new (std::nothrow) unsigned char[kReadAheadBytes]);
    }
    std::size_t part;
    if (count - got >= kDirectReadBytes || checked.buffer == nullptr) {
      part = read_file_at(checked, checked.position, bytes + got, count - got);
      checked.position += std::int64_t(part);
      got += part;
    } else {
      checked.buffer_at = checked.position;
      part = checked.buffered =
          read_file_at(checked, checked.position, checked.buffer.get(), kReadAheadBytes);
    }
    if (part == 0) break;  // the end of the file
  }
  return got;
}

unsigned DLL_CALLCONV read_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t wanted = std::size_t(size) * count;
  // A read of the view's own bytes that the view did not write to be read is refused whole,
  // wherever its bytes would come from (the read-ahead holds them too).
  if (checked.view != nullptr && !checked.view->read_allowed(checked.position, wanted)) {
    checked.read_refused = true;
    checked.read_came_short = true;
    return 0;
  }
  // The common case first, and a byte at a time without a call: some decoders read pixels so.
  const std::uint64_t ahead = std::uint64_t(checked.position - checked.buffer_at);
  if (wanted != 0 && buffer != nullptr && ahead < checked.buffered &&
      wanted <= checked.buffered - ahead) {
    const unsigned char* bytes = checked.buffer.get() + ahead;
    if (wanted == 1) {
      *static_cast<unsigned char*>(buffer) = *bytes;
    } else {
      std::memcpy(buffer, bytes, wanted);
    }
    checked.position += std::int64_t(wanted);
    checked.visits_without_progress = 0;  // the decoder is getting somewhere
    return count;
  }
  // A read of nothing makes no progress either: some decoders loop on rows of no bytes.
  if (size == 0 || count == 0) note_visit_to_end(checked);
  // Like fread: the bytes of a last, partial item are read too, but the item is not counted.
  // A decoder whose allocation failed may read into a null pointer: it gets nothing.
  const std::size_t got =
      buffer == nullptr ? 0 : read_bytes(checked, static_cast<unsigned char*>(buffer), wanted);
  const std::size_t items = size == 0 ? 0 : got / size;
  if (items != 0) checked.visits_without_progress = 0;  // the decoder is getting somewhere
  if (items < count) {
    checked.read_came_short = true;
    if (items == 0 && size != 0) {
      checked.read_got_nothing = true;
      note_visit_to_end(checked);
    }
  }
  return static_cast<unsigned>(items);
}

// Where a seek of `offset` from `origin` lands, or -1 when fseek would refuse it: an unknown
// origin, a position before the start, or one that a long cannot hold.
std::int64_t seek_target(const CheckedStream& checked, long offset, int origin) {
  std::int64_t from;
  switch (origin) {
    case SEEK_SET:
      from = 0;
      break;
    case SEEK_CUR:
      from = checked.position;
      break;
    case SEEK_END:
      from = file_size(checked);
      if (from < 0) return -1;
      break;
    default:
      return -1;
  }
  std::int64_t target;
  if (__builtin_add_overflow(from, std::int64_t(offset), &target) || target < 0 ||
      target > std::numeric_limits<long>::max()) {
    return -1;
  }
  return target;
}

int DLL_CALLCONV seek_checked(fi_handle handle, long offset, int origin) {
  CheckedStream& checked = as_checked(handle);
  const std::int64_t target = seek_target(checked, offset, origin);
  if (target < 0) {
    checked.seek_failed = true;
    return -1;
  }
  const std::int64_t before = checked.position;
  checked.position = target;
  // Decoders that loop without reading do it by seeking to the end, or by seeking nowhere.
  if (checked.stop_looping_decoder != nullptr &&
      (target == before || at_or_past_end(checked, target))) {
    note_visit_to_end(checked);
  }
  return 0;
}

long DLL_CALLCONV tell_checked(fi_handle handle) { return long(as_checked(handle).position); }

unsigned DLL_CALLCONV read_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t items = std::fread(buffer, size, count, checked.stream);
  if (items < count) checked.read_came_short = true;
  return static_cast<unsigned>(items);
}

unsigned DLL_CALLCONV write_checked(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  CheckedStream& checked = as_checked(handle);
  const std::size_t items = std::fwrite(buffer, size, count, checked.stream);
  if (items < count) checked.write_failed = true;
  return static_cast<unsigned>(items);
}

int DLL_CALLCONV seek_output(fi_handle handle, long offset, int origin) {
  CheckedStream& checked = as_checked(handle);
  const int result = std::fseek(checked.stream, offset, origin);
  if (result != 0) checked.seek_failed = true;
  return result;
}

long DLL_CALLCONV tell_output(fi_handle handle) { return std::ftell(as_checked(handle).stream); }

}  // namespace

FreeImageIO checked_stream_io() {
  FreeImageIO io;
  io.read_proc = read_checked;
  io.write_proc = write_checked;
  io.seek_proc = seek_checked;
  io.tell_proc = tell_checked;
  return io;
}

FreeImageIO checked_output_io() {
  FreeImageIO io;
  io.read_proc = read_output;
  io.write_proc = write_checked;
  io.seek_proc = seek_output;
  io.tell_proc = tell_output;
  return io;
}

std::FILE* open_input_file(const char* path) {
  // Without blocking: opening a FIFO would wait for a writer, a terminal could become the
  // controlling one. Anything but a regular file (a FIFO, a folder, a device, a socket) goes no
  // further: it has no size, or never ends.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status;
  std::FILE* stream = nullptr;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) stream = fdopen(fd, "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

bool descriptor_status(int fd, struct stat& status) {
  // The system call that takes only a descriptor: the C library's fstat names a path too (an
  // empty one, in newfstatat), and the confined child may name none.
  return syscall(SYS_fstat, fd, &status) == 0;
}

bool rewind_checked_stream(CheckedStream& checked) {
  checked.read_came_short = false;
  checked.read_got_nothing = false;
  checked.seek_failed = false;
  checked.read_refused = false;
  checked.position = 0;
  checked.buffered = 0;
  std::clearerr(checked.stream);
  return std::fseek(checked.stream, 0, SEEK_SET) == 0;
}
