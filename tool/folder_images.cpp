// The images of a folder and the lines printed for them.
#include "tool/folder_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tool/reporter.h"

bool list_images(int folder_fd, std::vector<std::string>& images) {
  const int listing_fd = dup(folder_fd);
  DIR* folder = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (folder == nullptr) {
    if (listing_fd >= 0) close(listing_fd);
    return false;
  }
  rewinddir(folder);
  images.clear();
  bool listed = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status;
    if (fstatat(folder_fd, name, &status, 0) != 0 || S_ISREG(status.st_mode))
      images.emplace_back(name);
  }
  closedir(folder);
  std::sort(images.begin(), images.end());
  return listed;
}

std::string image_line(const std::string& name, const std::string& tool_line) {
  return escape_control_bytes(name) + ": " + escape_control_bytes(tool_line);
}

void print_line(FolderRun& run, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), run.lines) != line.size() ||
      std::fputc('\n', run.lines) == EOF) {
    run.output_lost = true;
    std::clearerr(run.lines);
  }
}

