// The host's side of "bilevelize-folder --hosts": "bilevelize-folder --serve" reads images from
// standard input, runs each as the folder command would, and answers on standard output
// (tool/host_wire.h says what travels).
#include "tool/folder_serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/folder_image_run.h"
#include "tool/host_wire.h"
#include "tool/image_run.h"
#include "tool/interruption.h"
#include "tool/saver.h"

namespace {

// The private folder of a --serve run, and its process doing the work, for the signal handler.
volatile sig_atomic_t serving_pid = 0;

void pass_on(int signal_number) {
  if (serving_pid > 0) kill(pid_t(serving_pid), signal_number);
}

// Removes every entry of the flat folder `path`, then the folder.
void remove_folder(const std::string& path) {
  if (DIR* folder = opendir(path.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        unlinkat(dirfd(folder), entry->d_name, 0);
    }
    closedir(folder);
  }
  rmdir(path.c_str());
}

// A file name that the host may create in its folder: one entry, not "." or "..".
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Answers each image line read from standard input on `answers`, running it in `folder_fd`.
int serve_in(int folder_fd, int answers) {
  prepare_for_image_runs();
  if (!capture_standard_output()) return 1;
  PendingSaves pending;  // the host's copies are read back and removed: never put in place
  char* line = nullptr;
  std::size_t room = 0;
  int status = 0;
  for (ssize_t length; (length = getline(&line, &room, stdin)) > 0;) {
    const std::string record(line, std::size_t(length) - (line[length - 1] == '\n'));
    const std::size_t first = record.find(' '), second = record.find(' ', first + 1);
    std::string name, bytes;
    if (first == std::string::npos || second == std::string::npos ||
        record.find_first_not_of("0123456789") != first || first == 0 ||
        !hex_decode(record.substr(first + 1, second - first - 1), name) || !is_plain_name(name) ||
        !base64_decode(record.substr(second + 1), bytes)) {
      continue;
    }
    const int image =
        openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (image < 0) continue;
    const bool written = write_all(image, bytes);
    if (close(image) != 0 || !written) {
      unlinkat(folder_fd, name.c_str(), 0);
      continue;
    }
    std::string tool_line, result;
    bool saved = threshold_one(folder_fd, folder_fd, name, pending, tool_line);
    const std::string output_name = name + ".tif";
    if (saved) {
      const int output = openat(folder_fd, pending.saves.front().temporary_name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      saved = output >= 0 && read_all(output, result);
      if (!saved) {
        result.clear();
        tool_line = could_not_save_line(output_name);
      }
    }
    discard_saves(pending);
    unlinkat(folder_fd, name.c_str(), 0);
    const std::string answer = "#" + record.substr(0, first) + (saved ? ":S:" : ":F:") +
                               hex_encode(tool_line) + ":" + std::to_string(result.size()) + ":" +
                               base64_encode(result) + "\n";
    if (!write_all(answers, answer)) {
      status = 1;
      break;
    }
  }
  std::free(line);
  return status;
}

}  // namespace

int serve_images() {
  const char* temporary = std::getenv("TMPDIR");
  std::string path = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                     "/bilevelize-folder.XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return 1;
  const int folder_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The work runs in a child; this process waits, passes on the signals that end it, and then
  // removes the folder and whatever the child left in it, however it ended. The signals wait
  // until the handler knows the child, so that none ends this process before it has cleaned up.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  const pid_t pid = folder_fd >= 0 ? fork() : -1;
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    _exit(answers >= 0 ? serve_in(folder_fd, answers) : 1);
  }
  int status = 1;
  if (pid > 0) {
    serving_pid = pid;
    for (int signal_number : kEndingSignals) signal(signal_number, pass_on);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pid > 0) status = wait_for(pid);
  if (folder_fd >= 0) close(folder_fd);
  remove_folder(path);
  return status == 0 ? 0 : 1;
}
