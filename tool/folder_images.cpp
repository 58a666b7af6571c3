// The images of a folder and the lines printed for them.
#include "tool/folder_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "tool/reporter.h"
#include "tool/saver.h"

namespace {

// Counts in `passed` the entry of kind `mode` (not a regular file), a symbolic link to one when
// `is_link`.
void count_passed_over(mode_t mode, bool is_link, PassedOver& passed) {
  // `mode` comes from the followed stat, so a link is filed under the kind of its target, and
  // `is_link` only picks which of the two counters goes up. Character and block devices both land
  // in the last branch.
  if (S_ISDIR(mode)) {
    ++(is_link ? passed.links_to_folders : passed.folders);
  } else if (S_ISFIFO(mode)) {
    ++(is_link ? passed.links_to_fifos : passed.fifos);
  } else if (S_ISSOCK(mode)) {
    ++(is_link ? passed.links_to_sockets : passed.sockets);
  } else {
    ++(is_link ? passed.links_to_devices : passed.devices);
  }
}

// Lists the folder open as `folder_fd` (which this closes) into `images`, each name after
// `prefix`, as list_images says.
bool list_folder(int folder_fd, const std::string& prefix, bool recursive,
                 std::vector<std::string>& images, PassedOver& passed) {
  // On success the stream owns `folder_fd`, which stays usable for the fstatat and openat calls
  // below until closedir closes it. Only a failed fdopendir leaves it to be closed by hand.
  DIR* folder = fdopendir(folder_fd);
  if (folder == nullptr) {
    close(folder_fd);
    return false;
  }
  bool listed = true;
  std::vector<std::string> subfolders;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || is_temporary_name(name))
      continue;
    struct stat own, followed;
    if (fstatat(folder_fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
    const bool is_link = S_ISLNK(own.st_mode);
    // The order matters: when following fails, `followed` holds nothing valid, and the short
    // circuit takes the entry as an image before that mode is read.
    if (fstatat(folder_fd, name, &followed, 0) != 0 || S_ISREG(followed.st_mode)) {
      images.push_back(prefix + name);
    } else if (recursive && S_ISDIR(own.st_mode)) {
      // Tested on the entry itself, not on its target, so a link to a folder is counted instead of
      // walked and a link back to a parent cannot make the walk endless.
      subfolders.emplace_back(name);
    } else {
      count_passed_over(followed.st_mode, is_link, passed);
    }
  }
  for (const std::string& subfolder : subfolders) {
    const int fd =
        openat(folder_fd, subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string path = prefix + subfolder;
    // The recursive call closes `fd`. Its result covers that subfolder's own listing only: a
    // failure deeper down is recorded under its own path and does not mark the folders above it.
    // Each level keeps its descriptor open while those below are walked.
    if (fd < 0 || !list_folder(fd, path + "/", true, images, passed))
      passed.unreadable_folders.push_back(path);
  }
  closedir(folder);
  return listed;
}

// "<count> <kind>", the kind in the plural unless one.
std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

bool list_images(int folder_fd, bool recursive, std::vector<std::string>& images,
                 PassedOver& passed) {
  images.clear();
  passed = PassedOver();
  // Opened anew because list_folder closes what it is given, while the caller's `folder_fd` must
  // stay open.
  const int listing_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool listed = listing_fd >= 0 && list_folder(listing_fd, "", recursive, images, passed);
  // Whole paths are compared, so a subfolder's images fall where '/' sorts: "a.png", then
  // "a/b.png", then "a0.png".
  std::sort(images.begin(), images.end());
  std::sort(passed.unreadable_folders.begin(), passed.unreadable_folders.end());
  return listed;
}

std::string passed_over_text(const PassedOver& passed) {
  const std::pair<std::size_t, std::string> kinds[] = {
      {passed.folders, counted(passed.folders, "folder", "folders")},
      {passed.links_to_folders,
       counted(passed.links_to_folders, "link to a folder", "links to folders")},
      {passed.fifos, counted(passed.fifos, "FIFO", "FIFOs")},
      {passed.links_to_fifos, counted(passed.links_to_fifos, "link to a FIFO", "links to FIFOs")},
      {passed.sockets, counted(passed.sockets, "socket", "sockets")},
      {passed.links_to_sockets,
       counted(passed.links_to_sockets, "link to a socket", "links to sockets")},
      {passed.devices, counted(passed.devices, "device", "devices")},
      {passed.links_to_devices,
       counted(passed.links_to_devices, "link to a device", "links to devices")},
  };
  std::size_t total = 0;
  std::string which;
  for (const auto& kind : kinds) {
    if (kind.first == 0) continue;
    total += kind.first;
    which += (which.empty() ? "" : ", ") + kind.second;
  }
  return total == 0 ? "" : counted(total, "entry", "entries") + " passed over: " + which;
}

std::size_t prepare_output_folders(FolderRun& run) {
  // The empty name stands for the output folder itself. An image "a/b/c.png" adds "a" and "a/b",
  // and the set drops repeats.
  std::set<std::string> folders = {""};
  for (const std::string& image : run.images) {
    for (std::size_t slash = image.find('/'); slash != std::string::npos;
         slash = image.find('/', slash + 1)) {
      folders.insert(image.substr(0, slash));
    }
  }
  std::size_t removed = 0;
  // In order, so that each folder's parent is made before it.
  for (const std::string& folder : folders) {
    // The result is ignored because the folder may already exist; the open below decides whether
    // it can be used.
    if (!folder.empty()) mkdirat(run.output_fd, folder.c_str(), 0777);
    const int fd = openat(run.output_fd, folder.empty() ? "." : folder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    removed += remove_abandoned_temporaries(fd);
    close(fd);
  }
  return removed;
}

void skip_done_images(FolderRun& run) {
  std::vector<std::string> to_run;
  for (const std::string& image : run.images) {
    struct stat source, result;
    // The source is followed through links, but the result is not, so a link in the result's place
    // never counts as done. Equal times do count: with the source at 100.5 s, a result at 100.5 s
    // is skipped and one at 100.4 s is run again. A source that cannot be examined stays in the
    // run.
    const bool done =
        fstatat(run.input_fd, image.c_str(), &source, 0) == 0 &&
        fstatat(run.output_fd, (image + ".tif").c_str(), &result, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(result.st_mode) &&
        (result.st_mtim.tv_sec > source.st_mtim.tv_sec ||
         (result.st_mtim.tv_sec == source.st_mtim.tv_sec &&
          result.st_mtim.tv_nsec >= source.st_mtim.tv_nsec));
    if (done) {
      ++run.skipped;
      print_line(run, image_line(image, "Skipped: its result is already in place."));
    } else {
      to_run.push_back(image);
    }
  }
  run.images.swap(to_run);
}

std::string image_line(const std::string& name, const std::string& tool_line) {
  return escape_unambiguously(name) + ": " + escape_unambiguously(tool_line);
}

void print_line(FolderRun& run, const std::string& line) {
  // Success may mean only that the line was buffered, so the stream still has to be flushed and
  // checked at the end, as run_on_hosts does. `output_lost` keeps the failure after the stream's
  // own error flag is cleared.
  if (std::fwrite(line.data(), 1, line.size(), run.lines) != line.size() ||
      std::fputc('\n', run.lines) == EOF) {
    run.output_lost = true;
    std::clearerr(run.lines);
  }
}
