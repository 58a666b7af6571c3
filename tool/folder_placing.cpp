// Results of a folder run put in place together, each with the tool's line for its image.
#include "tool/folder_placing.h"

#include <fcntl.h>
#include <unistd.h>

// Matches the outcomes of finish_saves to the waiting entries by position, and splits paths at
// their last '/' to tell which folder a result belongs in.
std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images) {
  const std::vector<bool> placed = finish_saves(pending);
  for (std::size_t at = 0; at < waiting.size() && at < placed.size(); ++at) {
    if (!placed[at])
      waiting[at].tool_line = could_not_save_line(images[waiting[at].index] + ".tif");
  }
  return placed;
}

// With no '/', rfind gives npos, and npos + 1 wraps to 0, so the result is empty; "a/b.png" gives
// "a/".
std::string subfolder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

bool enter_folder_of_result(int output_fd, const std::string& output_name, std::string& leaf) {
  const std::size_t slash = output_name.rfind('/');
  if (slash == std::string::npos) {
    leaf = output_name;
    return fchdir(output_fd) == 0;
  }
  leaf = output_name.substr(slash + 1);
  const int folder_fd = openat(output_fd, output_name.substr(0, slash).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool entered = folder_fd >= 0 && fchdir(folder_fd) == 0;
  // The current folder stays set after its descriptor is closed, so nothing is left open on either
  // outcome.
  if (folder_fd >= 0) close(folder_fd);
  return entered;
}
