// Saving the output: written in full to a temporary file beside the target, checked down to the
// disk, then renamed over the target, so that a failed save never damages an earlier output. Many
// saves can instead leave their syncs to one final sync of the files and their folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool/checked_io.h"
#include "tool/interruption.h"
#include "tool/saver.h"

namespace {

// The permissions the file would get from a plain create, or the permission bits of the file it
// replaces: never its set-user-ID, set-group-ID or sticky bits, which an output must not gain.
mode_t permissions_for(const char* file_name) {
  struct stat existing;
  if (stat(file_name, &existing) == 0 && S_ISREG(existing.st_mode)) return existing.st_mode & 0777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The longest name of a file that the temporary file's name repeats: with its dot and mkstemp's
// six letters it stays within the 255 bytes a name can have.
constexpr std::size_t kNameKeptInTemporaryName = 240;

// What a save writes: `image` through the library's writer for `format`, or else `bytes`.
struct Content {
  FIBITMAP* image = nullptr;
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  const std::string* bytes = nullptr;
};

// Writes `content` into the open temporary file `fd`, which this closes. True when every byte was
// written, and when `sync` reached the disk.
bool write_completely(const Content& content, int fd, bool sync) {
  std::FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  bool written;
  if (content.image != nullptr) {
    CheckedStream output;
    output.stream = stream;
    FreeImageIO io = checked_output_io();
    written = FreeImage_SaveToHandle(content.format, content.image, &io, &output, 0) != FALSE;
    written = written && !output.write_failed && !output.seek_failed;
  } else {
    written = std::fwrite(content.bytes->data(), 1, content.bytes->size(), stream) ==
              content.bytes->size();
  }
  written = written && std::fflush(stream) == 0 && (!sync || fsync(fd) == 0);
  if (std::fclose(stream) != 0) written = false;
  return written;
}

// True when the folder's entries, the rename among them, reached the disk.
bool sync_current_folder() {
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool synced = fsync(folder) == 0;
  close(folder);
  return synced;
}

// Writes `content` to a temporary file beside `file_name` and renames it over that name, syncing
// as save_tiff_safely says.
bool save_safely(const Content& content, const char* file_name, PendingSyncs* pending) {
  // The temporary file's name is kept where a signal that ends the tool can find and remove it.
  const std::string name_kept = std::string(file_name).substr(0, kNameKeptInTemporaryName);
  char* temporary = hold_temporary_name(("." + name_kept + ".XXXXXX").c_str());
  bool saved = false;
  if ((content.image == nullptr || content.format != FIF_UNKNOWN) && temporary != nullptr) {
    const int fd = mkstemp(temporary);
    if (fd >= 0) {
      if (fchmod(fd, permissions_for(file_name)) == 0) {
        saved = write_completely(content, fd, pending == nullptr);
      } else {
        close(fd);
      }
      saved = saved && std::rename(temporary, file_name) == 0;
      if (!saved) unlink(temporary);
    }
  }
  forget_temporary_name();
  // The new file is in place once renamed, but on disk only once the folder is.
  if (saved && pending != nullptr) {
    pending->file_names.emplace_back(file_name);
    return true;
  }
  saved = saved && sync_current_folder();
  if (!saved) print_could_not_save(file_name);
  return saved;
}

}  // namespace

bool save_tiff_safely(FIBITMAP* image, const char* file_name, PendingSyncs* pending) {
  Content content;
  content.image = image;
  content.format = FreeImage_GetFIFFromFilename(file_name);
  return save_safely(content, file_name, pending);
}

bool save_bytes_safely(const std::string& bytes, const char* file_name, PendingSyncs* pending) {
  Content content;
  content.bytes = &bytes;
  return save_safely(content, file_name, pending);
}

std::vector<std::string> sync_saved_files(PendingSyncs& pending) {
  std::vector<std::string> not_on_disk;
  for (const std::string& name : pending.file_names) {
    const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) not_on_disk.push_back(name);
    if (fd >= 0) close(fd);
  }
  if (!pending.file_names.empty() && !sync_current_folder()) not_on_disk = pending.file_names;
  pending.file_names.clear();
  return not_on_disk;
}

std::string could_not_save_line(const std::string& file_name) {
  return "Could not save \"" + file_name + "\".";
}

void print_could_not_save(const char* file_name) {
  std::printf("%s\n", could_not_save_line(file_name).c_str());
}
