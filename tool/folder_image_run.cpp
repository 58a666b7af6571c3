// One image of a folder run as the tool runs it, what the tool prints for it captured.
#include "tool/folder_image_run.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tool/image_run.h"
#include "tool/reporter.h"

int open_capture() {
  int fd = memfd_create("bilevelize-printed", MFD_CLOEXEC);
  if (fd < 0) {
    // The file lives on through its descriptor, closed at exec as the memory file's is.
    std::FILE* file = std::tmpfile();
    if (file != nullptr) {
      fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
      std::fclose(file);
    }
  }
  return fd;
}

bool capture_standard_output() {
  const int fd = open_capture();
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return false;
  close(fd);
  return true;
}

bool print_into(int capture_fd) {
  std::fflush(stdout);
  return dup2(capture_fd, STDOUT_FILENO) >= 0;
}

std::string take_printed() {
  std::fflush(stdout);
  std::string printed;
  char buffer[16384];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(STDOUT_FILENO, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    printed.append(buffer, std::size_t(got));
    offset += got;
  }
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
    // A capture that cannot be emptied would run into the next image's lines.
    _exit(1);
  }
  return printed;
}

bool start_image(int input_fd, const std::string& name, StartedChild& child,
                 std::string& tool_line) {
  // A result whose name the file system cannot hold is refused before any work.
  const std::string output_name = name + ".tif";
  const std::size_t slash = output_name.rfind('/');
  if (output_name.size() - (slash == std::string::npos ? 0 : slash + 1) > NAME_MAX) {
    tool_line = could_not_save_line(output_name);
    return false;
  }
  if (fchdir(input_fd) == 0 && start_decode(name.c_str(), child)) return true;
  tool_line = tool_line_of(take_printed(), false, name);
  return false;
}

bool finish_image(StartedChild& child, const std::string& name, DecodedImage& decoded,
                  std::string& tool_line) {
  decoded.name = name;
  const bool ok = finish_decode(child, decoded.result);
  decoded.printed = take_printed();
  if (!ok) tool_line = tool_line_of(decoded.printed, false, name);
  return ok;
}

bool save_decoded(int output_fd, DecodedImage& decoded, PendingSaves& pending,
                  std::string& tool_line) {
  // A source that the child left to this process is thresholded first; short of memory for its
  // output, the image gets the line that says so.
  if (!render_decoded(decoded.result)) {
    release_confined_result(decoded.result);
    tool_line = tool_line_of(decoded.printed + take_printed(), false, decoded.name);
    return false;
  }
  const std::string output_name = decoded.name + ".tif";
  const std::size_t slash = output_name.rfind('/');
  // Saved in its folder below the output folder, under its own name there.
  const int folder_fd = slash == std::string::npos
                            ? output_fd
                            : openat(output_fd, output_name.substr(0, slash).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool saved = false;
  if (folder_fd >= 0 && fchdir(folder_fd) == 0) {
    saved = save_image_result(
        decoded.result,
        slash == std::string::npos ? output_name.c_str() : output_name.c_str() + slash + 1,
        &pending);
  } else {
    release_confined_result(decoded.result);
  }
  if (folder_fd >= 0 && folder_fd != output_fd) close(folder_fd);
  const std::string printed = decoded.printed + take_printed();
  tool_line = saved ? tool_line_of(printed, true, decoded.name) : could_not_save_line(output_name);
  return saved;
}

bool threshold_one(int input_fd, int output_fd, const std::string& name, PendingSaves& pending,
                   std::string& tool_line) {
  StartedChild child;
  DecodedImage decoded;
  return start_image(input_fd, name, child, tool_line) &&
         finish_image(child, name, decoded, tool_line) &&
         save_decoded(output_fd, decoded, pending, tool_line);
}

std::string tool_line_of(const std::string& printed, bool saved, const std::string& name) {
  if (!saved) {
    // The last line, whose breaks inside a quoted name (which may hold newlines) are no breaks.
    std::size_t end = printed.size();
    if (end > 0 && printed[end - 1] == '\n') --end;
    const std::string quoted = '"' + name;
    std::size_t start = end;
    while (start > 0) {
      const std::size_t newline = printed.rfind('\n', start - 1);
      if (newline == std::string::npos) {
        start = 0;
        break;
      }
      const std::size_t quote = printed.rfind(quoted, newline);
      if (name.find('\n') == std::string::npos || quote == std::string::npos ||
          quote + quoted.size() <= newline) {
        start = newline + 1;
        break;
      }
      start = quote;  // the newline is the name's: look for the line's start before it
    }
    return printed.substr(start, end - start);
  }
  std::string last;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(start, end - start);
    if (line.compare(0, 10, "threshold=") == 0) last = line;
    start = end + 1;
  }
  return last;
}
