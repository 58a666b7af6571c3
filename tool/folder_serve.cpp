// The host's side of "bilevelize-folder --hosts": "bilevelize-folder --serve" reads images from
// standard input, runs each as the folder command would, and answers every record on standard
// output (tool/host_wire.h says what travels).
#include "tool/folder_serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "tool/folder_image_run.h"
#include "tool/host_wire.h"
#include "tool/image_run.h"
#include "tool/interruption.h"
#include "tool/saver.h"

namespace {

// The private folders of --serve runs are "<TMPDIR>/<kFolderPrefix>XXXXXX", each locked (flock)
// by its run while it lasts.
constexpr const char* kFolderPrefix = "bilevelize-serve.";
// Where an image's result is saved in its own folder.
constexpr const char* kResultName = "result.tif";

// The process doing the work, for the signal handler.
volatile sig_atomic_t serving_pid = 0;

void pass_on(int signal_number) {
  if (serving_pid > 0) kill(pid_t(serving_pid), signal_number);
}

// The prefix of GNU parallel's script for each job on a host, which the script removes as its
// first command; one left longer than kAbandonedScriptSeconds was never run (its job was ended
// as it started).
constexpr const char* kParallelScriptPrefix = "par-job-";
constexpr time_t kAbandonedScriptSeconds = 10;

// Removes what runs that ended without cleaning up (killed with SIGKILL, say) left in the
// temporary folder open as `temporary_fd`: each private folder of this user that no run locks,
// and each script of GNU parallel's of this user that was never run.
void remove_abandoned_files(int temporary_fd) {
  remove_abandoned_folders(temporary_fd, kFolderPrefix);
  const std::size_t script_prefix = std::strlen(kParallelScriptPrefix);
  const time_t now = time(nullptr);
  for_each_entry(temporary_fd, [&](const char* name) {
    struct stat script;
    if (std::strncmp(name, kParallelScriptPrefix, script_prefix) == 0 &&
        fstatat(temporary_fd, name, &script, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(script.st_mode) && script.st_uid == getuid() &&
        now - script.st_mtime > kAbandonedScriptSeconds) {
      unlinkat(temporary_fd, name, 0);
    }
  });
}

// Makes the folders above `name` in the folder open as `folder_fd` and creates the file itself,
// for writing. Returns its descriptor, or -1 with errno.
int create_image_file(int folder_fd, const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (mkdirat(folder_fd, name.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// One answer, as tool/host_wire.h says.
std::string answer(const std::string& token, const std::string& index, char kind,
                   const std::string& line, const std::string& result = std::string()) {
  return "#" + token + " " + index + " " + kind + " " + hex_encode(line) + " " +
         std::to_string(result.size()) + " " + base64_encode(result) + "\n";
}

// A record read, and what is known of its image.
struct Record {
  std::string token = "-", index = "-", name;
  std::string own_folder;  // the image's folder in the private folder, when it has one
  int own_fd = -1;         // that folder, open, while the image is stored there
  std::string said;        // the record's answer, when it has one without a run
};

// Runs the image `name`, stored in the folder open as `folder_fd` (the current folder from then
// on), as the folder command runs it, and gives the answer for it.
std::string run_stored_image(int folder_fd, const std::string& token, const std::string& index,
                             const std::string& name) {
  ConfinedResult result;
  PendingSaves pending;  // read back and removed: never put in place
  bool saved = fchdir(folder_fd) == 0 && decode_image(name.c_str(), result);
  const bool decoded = saved;
  if (saved) saved = save_image_result(result, kResultName, &pending);
  const std::string tool_line = tool_line_of(take_printed(), saved, name);
  std::string bytes;
  if (saved) {
    const int output = openat(pending.folder_fd, pending.saves.front().temporary_name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    saved = output >= 0 && read_all(output, bytes);
  }
  discard_saves(pending);
  if (saved) return answer(token, index, 'S', tool_line, bytes);
  // The result made but not kept is this host's failure, not the image's.
  if (decoded) return answer(token, index, 'R', "could not keep the result in its temporary folder");
  return answer(token, index, 'F', tool_line);
}

// Reads one record from `records` and stores its image, "<number>/<name>" in the folder open as
// `folder_fd`, open then as `own_fd` (-1: no image stored, `said` then holds the record's answer).
// False at the end of the records.
bool read_record(WireReader& records, int folder_fd, unsigned long number, Record& record) {
  if (records.at_end()) return false;
  std::string name_hex, problem;
  std::uint64_t index_value = 0, size = 0;
  if (records.byte('\n')) {
    record.said = answer(record.token, record.index, 'M', "an empty line");
    return true;
  }
  if (!records.field(record.token, kLongestToken, kTokenBytes, ' ') || record.token.empty()) {
    record.token = "-";
    records.skip_line();
    record.said = answer(record.token, record.index, 'M', "a record without its token");
    return true;
  }
  if (!records.number(index_value, UINT64_MAX, ' ')) {
    problem = "a record without its index";
  } else if (record.index = std::to_string(index_value);
             !records.field(name_hex, 2 * kLongestName, "0123456789abcdef", ' ') ||
             !hex_decode(name_hex, record.name) || !is_relative_image_name(record.name)) {
    problem = "a record whose name is not a relative name in hex";
  } else if (!records.number(size, kLargestImageBytes, ' ')) {
    problem = "a record without the size of its image";
  }
  record.own_folder = std::to_string(number);
  int image = -1;
  std::string cannot_keep;
  if (problem.empty()) {
    // An image that the temporary folder has no room for is not begun: a part of it would fill
    // the folder that the host's other sessions, and its other users, need too.
    struct statvfs room;
    if (fstatvfs(folder_fd, &room) == 0 && std::uint64_t(room.f_bavail) * room.f_frsize < size) {
      cannot_keep = std::strerror(ENOSPC);
    } else {
      if (mkdirat(folder_fd, record.own_folder.c_str(), 0700) == 0) {
        record.own_fd =
            openat(folder_fd, record.own_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      image = record.own_fd >= 0 ? create_image_file(record.own_fd, record.name) : -1;
      if (image < 0) cannot_keep = std::strerror(errno);
    }
    // Read to its end whatever happens to the copy, so that the next record still reads.
    const bool whole = records.bytes_then_newline(size, [&](const std::string& bytes) {
      if (image >= 0 && !write_all(image, bytes)) {
        cannot_keep = std::strerror(errno);
        close(image);
        image = -1;
      }
      return true;
    });
    if (image >= 0 && close(image) != 0 && cannot_keep.empty()) cannot_keep = std::strerror(errno);
    if (!whole) problem = "a record whose image is not its size and then a newline";
  }
  if (!problem.empty()) {
    records.skip_line();
    record.said = answer(record.token, record.index, 'M', problem);
  } else if (!cannot_keep.empty()) {
    record.said = answer(record.token, record.index, 'R',
                         "could not keep the image in its temporary folder: " + cannot_keep);
  }
  if (record.own_fd >= 0) close(record.own_fd);
  record.own_fd = -1;
  return true;
}

// Writes `said` on `answers`, one answer at a time whoever writes it: under a lock on the file
// `lock_path`, which each writer opens for itself.
bool write_answer(int answers, const std::string& said, const std::string& lock_path) {
  const int lock = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock >= 0) flock(lock, LOCK_EX);
  const bool written = write_all(answers, said);
  if (lock >= 0) close(lock);
  return written;
}

// Starts a worker that runs the image of `record`, stored in its folder in `folder_fd`, and
// writes its answer on `answers` (write_answer). Its pid, noted as a child to end; -1 when it
// cannot start.
pid_t start_worker(int folder_fd, const Record& record, int answers, const std::string& lock_path) {
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t worker = fork();
  if (worker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    leave_run_children_to_parent();
    const int own_fd =
        openat(folder_fd, record.own_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (getppid() != parent || own_fd < 0 || !capture_standard_output()) _exit(1);
    const std::string said = run_stored_image(own_fd, record.token, record.index, record.name);
    _exit(write_answer(answers, said, lock_path) ? 0 : 1);
  }
  if (worker > 0) note_run_child(worker);
  return worker;
}

// Answers each record read from standard input on `answers`, running up to `jobs` images at
// once, each in a worker process of its own, in `folder_fd` (whose path is `path`).
int serve_in(int folder_fd, const std::string& path, int answers, unsigned jobs) {
  prepare_for_image_runs();
  // Interrupted, this process ends its workers, which clean up after their images, first.
  end_run_children_on_termination_signals();
  const std::string lock_path = path + "/lock";
  const int lock = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0) return 1;
  close(lock);
  WireReader records(stdin);
  std::map<pid_t, Record> running;
  // The images read and stored but not yet run: the records are read as fast as they come, so
  // that GNU parallel, which feeds one session at a time, goes on to the next one.
  std::deque<Record> waiting;
  int status = 0;
  bool more = true;
  for (unsigned long number = 0; more || !waiting.empty() || !running.empty();) {
    // A worker that has ended: its record answered, or answered here when it could not.
    const bool wait = !more && (waiting.empty() || running.size() >= jobs);
    int ended_status = 0;
    const pid_t ended = running.empty() ? 0 : waitpid(-1, &ended_status, wait ? 0 : WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended > 0 && running.count(ended) != 0) {
      forget_run_child(ended);
      const Record& done = running[ended];
      if (!(WIFEXITED(ended_status) && WEXITSTATUS(ended_status) == 0) &&
          !write_answer(answers, answer(done.token, done.index, 'R', "its run ended early"),
                        lock_path)) {
        status = 1;
      }
      remove_tree(folder_fd, done.own_folder.c_str());
      running.erase(ended);
      continue;
    }
    if (!waiting.empty() && running.size() < jobs) {
      Record record = waiting.front();
      waiting.pop_front();
      const pid_t worker = start_worker(folder_fd, record, answers, lock_path);
      if (worker > 0) {
        running[worker] = record;
      } else {
        if (!write_answer(answers, answer(record.token, record.index, 'R', "could not start a job"),
                          lock_path)) {
          status = 1;
        }
        remove_tree(folder_fd, record.own_folder.c_str());
      }
      continue;
    }
    if (!more) continue;
    Record record;
    more = read_record(records, folder_fd, number++, record);
    if (!more) continue;
    if (record.said.empty()) {
      waiting.push_back(record);
      continue;
    }
    if (!write_answer(answers, record.said, lock_path)) status = 1;
    remove_tree(folder_fd, record.own_folder.c_str());
  }
  return status;
}

}  // namespace

int serve_images(unsigned jobs) {
  const std::string folder = temporary_folder();
  const int temporary_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temporary_fd >= 0) remove_abandoned_files(temporary_fd);
  std::string path;
  // Held by this run and its worker until both end: a folder that no run holds is abandoned.
  const int folder_fd = make_private_folder(kFolderPrefix, path);
  const bool made = folder_fd >= 0;
  // The work runs in a child; this process waits, passes on the signals that end it, and then
  // removes the folder and whatever the child left in it, however it ended. The signals wait
  // until the handler knows the child, so that none ends this process before it has cleaned up.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  const pid_t parent = getpid();
  const pid_t pid = folder_fd >= 0 ? fork() : -1;
  if (pid == 0) {
    // Ends with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    _exit(answers >= 0 ? serve_in(folder_fd, path, answers, jobs > 0 ? jobs : 1) : 1);
  }
  int status = 1;
  if (pid > 0) {
    serving_pid = pid;
    for (int signal_number : kEndingSignals) signal(signal_number, pass_on);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pid > 0) status = wait_for(pid);
  if (folder_fd >= 0) close(folder_fd);
  if (made) remove_tree(AT_FDCWD, path.c_str());
  if (temporary_fd >= 0) close(temporary_fd);
  return status == 0 ? 0 : 1;
}
