// One image of a folder run as the tool runs it, what the tool prints for it captured.
#include "tool/folder_image_run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tool/image_run.h"
#include "tool/reporter.h"

bool capture_standard_output() {
  int fd = memfd_create("bilevelize-printed", MFD_CLOEXEC);
  if (fd < 0) {
    std::FILE* file = std::tmpfile();
    fd = file != nullptr ? dup(fileno(file)) : -1;
  }
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return false;
  close(fd);
  return true;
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

bool threshold_one(int input_fd, int output_fd, const std::string& name, PendingSaves& pending,
                   std::string& tool_line) {
  const std::string output_name = name + ".tif";
  ConfinedResult result;
  bool saved = fchdir(input_fd) == 0 && decode_image(name.c_str(), result);
  if (saved) {
    if (fchdir(output_fd) == 0) {
      saved = save_image_result(result, output_name.c_str(), &pending);
    } else {
      release_confined_result(result);
      print_could_not_save(output_name.c_str());
      saved = false;
    }
  }
  tool_line = tool_line_of(take_printed(), saved);
  return saved;
}

std::string tool_line_of(const std::string& printed, bool saved) {
  std::string last;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(start, end - start);
    if (!saved || line.compare(0, 10, "threshold=") == 0) last = line;
    start = end + 1;
  }
  return last;
}

