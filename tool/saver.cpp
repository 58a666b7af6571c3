// Saving the output: written in full to a temporary file beside the target, checked down to the
// disk, then renamed over the target, so that a failed save never damages an earlier output. Many
// saves can instead leave their temporary files to be synced and renamed together at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A temporary file is named ".<name>.bilevelize-<process id>-XXXXXX": hidden, the name it will
// take, what made it, and which process, so that a later run can tell one whose process is gone.
constexpr char kTemporaryMark[] = ".bilevelize-";
// The longest name of a file that the temporary file's name repeats: with its dot, the mark, a
// process id and mkstemp's six letters it stays within the 255 bytes a name can have.
constexpr std::size_t kNameKeptInTemporaryName = 224;
constexpr std::size_t kRandomLetters = 6;

// The process id in the temporary file's name `name`, or 0 when it is not one.
pid_t temporary_name_process(const char* name) {
  const std::size_t length = std::strlen(name);
  if (name[0] != '.' || length < 1 + sizeof kTemporaryMark - 1 + 2 + kRandomLetters) return 0;
  const char* dash = name + length - kRandomLetters - 1;
  if (*dash != '-') return 0;
  for (const char* letter = dash + 1; *letter != '\0'; ++letter) {
    if (!std::isalnum(static_cast<unsigned char>(*letter))) return 0;
  }
  const char* digits = dash;
  while (digits > name && std::isdigit(static_cast<unsigned char>(digits[-1]))) --digits;
  const std::size_t mark_length = sizeof kTemporaryMark - 1;
  if (digits == dash || digits - name < std::ptrdiff_t(mark_length) + 1 ||
      std::strncmp(digits - mark_length, kTemporaryMark, mark_length) != 0) {
    return 0;
  }
  const long long process = std::atoll(std::string(digits, dash).c_str());
  return process > 0 && process <= INT32_MAX ? pid_t(process) : 0;
}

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
// as save_tiff_safely says; with `pending`, leaves it there for finish_saves.
bool save_safely(const Content& content, const char* file_name, PendingSaves* pending) {
  if (pending != nullptr && pending->folder_fd < 0) {
    pending->folder_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pending->folder_fd < 0) {
      print_could_not_save(file_name);
      return false;
    }
  }
  // The temporary file's name is kept where a signal that ends the tool can find and remove it.
  const std::string name_kept = std::string(file_name).substr(0, kNameKeptInTemporaryName);
  char* temporary = hold_temporary_name(
      ("." + name_kept + kTemporaryMark + std::to_string(getpid()) + "-XXXXXX").c_str());
  bool saved = false;
  if ((content.image == nullptr || content.format != FIF_UNKNOWN) && temporary != nullptr) {
    const int fd = mkstemp(temporary);
    if (fd >= 0) {
      if (fchmod(fd, permissions_for(file_name)) == 0) {
        saved = write_completely(content, fd, pending == nullptr);
      } else {
        close(fd);
      }
      if (pending != nullptr) {
        // Kept, and noted for the signals, until finish_saves puts it in place.
        saved = saved && note_pending_temporary(pending->folder_fd, temporary);
        if (saved) pending->saves.push_back({temporary, file_name});
      } else {
        saved = saved && std::rename(temporary, file_name) == 0;
      }
      if (!saved) unlink(temporary);
    }
  }
  forget_temporary_name();
  if (pending == nullptr) saved = saved && sync_current_folder();
  if (!saved) print_could_not_save(file_name);
  return saved;
}

}  // namespace

bool save_tiff_safely(FIBITMAP* image, const char* file_name, PendingSaves* pending) {
  Content content;
  content.image = image;
  content.format = FreeImage_GetFIFFromFilename(file_name);
  return save_safely(content, file_name, pending);
}

bool save_bytes_safely(const std::string& bytes, const char* file_name, PendingSaves* pending) {
  Content content;
  content.bytes = &bytes;
  return save_safely(content, file_name, pending);
}

std::vector<bool> finish_saves(PendingSaves& pending) {
  const int folder = pending.folder_fd;
  std::vector<bool> placed(pending.saves.size(), false);
  bool any_renamed = false;
  for (std::size_t at = 0; at < pending.saves.size(); ++at) {
    const PendingSave& save = pending.saves[at];
    const int fd = openat(folder, save.temporary_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) synced = false;
    // Renamed only once its data is on disk: a crash leaves the earlier file or the whole new one.
    placed[at] = synced && renameat(folder, save.temporary_name.c_str(), folder,
                                    save.file_name.c_str()) == 0;
    if (!placed[at]) unlinkat(folder, save.temporary_name.c_str(), 0);
    any_renamed = any_renamed || placed[at];
  }
  if (any_renamed && fsync(folder) != 0) placed.assign(placed.size(), false);
  forget_pending_temporaries();
  if (folder >= 0) close(folder);
  pending.folder_fd = -1;
  pending.saves.clear();
  return placed;
}

void discard_saves(PendingSaves& pending) {
  for (const PendingSave& save : pending.saves)
    unlinkat(pending.folder_fd, save.temporary_name.c_str(), 0);
  forget_pending_temporaries();
  if (pending.folder_fd >= 0) close(pending.folder_fd);
  pending.folder_fd = -1;
  pending.saves.clear();
}

std::string could_not_save_line(const std::string& file_name) {
  return "Could not save \"" + file_name + "\".";
}

void print_could_not_save(const char* file_name) {
  std::printf("%s\n", could_not_save_line(file_name).c_str());
}

bool is_temporary_name(const char* name) { return temporary_name_process(name) != 0; }

std::size_t remove_abandoned_temporaries(int folder_fd) {
  const int listing_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (folder == nullptr) {
    if (listing_fd >= 0) close(listing_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = readdir(folder)) {
    const pid_t process = temporary_name_process(entry->d_name);
    // A process that still runs (or that this one may not signal) may still put it in place.
    if (process == 0 || kill(process, 0) == 0 || errno == EPERM) continue;
    if (unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(folder);
  return removed;
}
