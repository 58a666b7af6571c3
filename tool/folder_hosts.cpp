// The folder command across hosts: each host checked over ssh first, then the images sent to the
// hosts through GNU parallel, run there by "bilevelize-folder --serve" (tool/folder_serve.cpp)
// exactly as here, and their lines and results sent back and saved here.
//
// What travels between the two sides, and how: tool/host_wire.h.
#include "tool/folder_hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tool/folder_image_run.h"
#include "tool/folder_images.h"
#include "tool/folder_jobs.h"
#include "tool/folder_placing.h"
#include "tool/host_wire.h"
#include "tool/image_run.h"
#include "tool/reporter.h"
#include "tool/saver.h"

namespace {

// How long parallel waits between two ssh logins, in seconds: sshd drops logins at random once
// ten are unauthenticated at a time (its MaxStartups), and this keeps far fewer in flight.
constexpr const char* kSshDelay = "0.1";
// A batch sent in one ssh session holds at most this many images, and fewer on a small folder
// so that every job slot gets some.
constexpr std::size_t kMostImagesPerBatch = 8;
// Attempts after a failed one (a lost connection, a host that went away), on another host.
constexpr const char* kRetries = "2";

// The options added to every ssh: never a question that no one would answer, and a deadline for
// a host that does not answer or stops answering.
const std::vector<std::string> kSshOptions = {
    "-o", "BatchMode=yes",          "-o", "ConnectTimeout=30",
    "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"};

// The ssh command, as GNU parallel runs it: $PARALLEL_SSH split at blanks when set, else ssh;
// then kSshOptions.
std::vector<std::string> ssh_command() {
  std::vector<std::string> words;
  const char* set = std::getenv("PARALLEL_SSH");
  const std::string command = set != nullptr && *set != '\0' ? set : "ssh";
  std::size_t start = 0;
  while ((start = command.find_first_not_of(" \t", start)) != std::string::npos) {
    const std::size_t end = std::min(command.find_first_of(" \t", start), command.size());
    words.push_back(command.substr(start, end - start));
    start = end;
  }
  words.insert(words.end(), kSshOptions.begin(), kSshOptions.end());
  return words;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t colon = folders.find(':', start);
    if (colon == std::string::npos) colon = folders.size();
    const std::string folder = colon > start ? folders.substr(start, colon - start) : ".";
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// Starts `command` with standard input from `input_fd` (-1: /dev/null) and standard output, and
// standard error too when `with_errors`, into a new pipe whose reading end goes to `output_fd`.
pid_t start(const std::vector<std::string>& command, int input_fd, bool with_errors,
            int& output_fd) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int input = input_fd >= 0 ? input_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(input, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    if (with_errors) dup2(output[1], STDERR_FILENO);
    std::vector<char*> arguments;
    for (const std::string& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "bilevelize-folder: cannot run %s: %s\n", arguments[0],
                 std::strerror(errno));
    _exit(127);
  }
  close(output[1]);
  output_fd = pid > 0 ? output[0] : -1;
  if (pid < 0) close(output[0]);
  return pid;
}

// What a host needs, asked in one ssh session: each missing command (the tools, and perl and rm
// for GNU parallel's wrapper of each job), the PATH that ssh gives, the folder command's version
// and the number of processors.
constexpr const char* kHostCheck =
    "for c in bilevelize bilevelize-folder perl rm; do command -v \"$c\" >/dev/null 2>&1 ||"
    " echo \"missing $c\"; done; echo \"path $PATH\";"
    " echo \"version $(bilevelize-folder --version 2>/dev/null)\";"
    " echo \"processors $(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)\"";

// Checks every host at once; for each that can take the job, the jobs it takes (`jobs`, or its
// processors). Prints a line for each that cannot, and returns false then.
bool check_hosts(const std::vector<std::string>& hosts, unsigned jobs,
                 std::vector<unsigned>& host_jobs) {
  std::vector<pid_t> checks;
  std::vector<int> outputs;
  for (const std::string& host : hosts) {
    std::vector<std::string> command = ssh_command();
    command.insert(command.end(), {"--", host, kHostCheck});
    int output = -1;
    checks.push_back(start(command, -1, true, output));
    outputs.push_back(output);
  }
  bool all_fit = true;
  const std::string wanted = "version bilevelize-folder " BILEVELIZE_VERSION;
  for (std::size_t at = 0; at < hosts.size(); ++at) {
    std::string said;
    if (outputs[at] >= 0) read_all(outputs[at], said);
    const int status = checks[at] > 0 ? wait_for(checks[at]) : -1;
    std::string missing, path, version, last;
    unsigned processors = 0;
    std::size_t start_of_line = 0;
    while (start_of_line < said.size()) {
      std::size_t end = said.find('\n', start_of_line);
      if (end == std::string::npos) end = said.size();
      std::string line = said.substr(start_of_line, end - start_of_line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 8, "missing ") == 0)
        missing += (missing.empty() ? "" : ", ") + line.substr(8);
      if (line.compare(0, 5, "path ") == 0) path = line.substr(5);
      if (line.compare(0, 8, "version ") == 0) version = line;
      if (line.compare(0, 11, "processors ") == 0)
        processors = unsigned(std::atoi(line.c_str() + 11));
      if (!line.empty()) last = line;
      start_of_line = end + 1;
    }
    std::string problem;
    if (status != 0) {
      problem =
          "ssh ended with status " + std::to_string(status) + (last.empty() ? "" : ": " + last);
    } else if (!missing.empty()) {
      problem = "no " + missing + " on the PATH that ssh gives (" + path + ")";
    } else if (version != wanted) {
      problem = "its bilevelize-folder is not version " BILEVELIZE_VERSION " (\"" +
                version.substr(std::min<std::size_t>(8, version.size())) + "\")";
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "bilevelize-folder: host \"%s\" cannot take the job: %s\n",
                   escape_control_bytes(hosts[at]).c_str(), escape_control_bytes(problem).c_str());
      all_fit = false;
    }
    host_jobs.push_back(jobs != 0 ? jobs : std::max(1u, std::min(processors, kMostJobs)));
  }
  return all_fit;
}

// Writes the line of each image of `indices` on `fd` for parallel, then closes it: the feeder's
// work, in a process of its own. An image that cannot be read here is left out (it then has no
// answer).
[[noreturn]] void feed_images(const FolderRun& run, const std::vector<std::size_t>& indices,
                              int fd) {
  for (const std::size_t index : indices) {
    const std::string& name = run.images[index];
    const int image = openat(run.input_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string bytes;
    if (image < 0 || !read_all(image, bytes)) continue;
    if (!write_all(fd, std::to_string(index) + ' ' + hex_encode(name) + ' ' + base64_encode(bytes) +
                           '\n')) {
      break;
    }
  }
  close(fd);
  _exit(0);
}

}  // namespace

bool run_on_hosts(FolderRun& run, const std::vector<std::string>& hosts, unsigned jobs) {
  if (!on_path("parallel")) {
    std::fputs("bilevelize-folder: --hosts needs GNU parallel on this machine (Debian: parallel)\n",
               stderr);
    return false;
  }
  std::vector<unsigned> host_jobs;
  if (!check_hosts(hosts, jobs, host_jobs)) return false;

  // An image that cannot be opened here is run here: the tool's own line says why.
  FolderRun here = run;
  here.images.clear();
  std::vector<std::size_t> remote;
  for (std::size_t index = 0; index < run.images.size(); ++index) {
    const int fd =
        openat(run.input_fd, run.images[index].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    const bool readable = fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (fd >= 0) close(fd);
    if (readable) {
      remote.push_back(index);
    } else {
      here.images.push_back(run.images[index]);
    }
  }
  run_on_this_machine(here, 1);
  run.failed += here.failed;
  run.output_lost = run.output_lost || here.output_lost;
  if (remote.empty()) return true;

  // Interrupted while it saves a result, this process removes the saver's temporary file.
  prepare_for_image_runs();
  // From here the saver's lines go to a capture; the images' lines to standard output.
  std::fflush(stdout);
  const int lines_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* lines = lines_fd >= 0 ? fdopen(lines_fd, "w") : nullptr;
  if (lines == nullptr || !capture_standard_output()) {
    std::perror("bilevelize-folder");
    run.failed += remote.size();
    return true;
  }
  run.lines = lines;

  std::string logins;
  std::size_t slots = 0;
  for (std::size_t at = 0; at < hosts.size(); ++at) {
    logins += (at == 0 ? "" : ",") + std::to_string(host_jobs[at]) + "/" + hosts[at];
    slots += host_jobs[at];
  }
  const std::size_t batch = std::clamp<std::size_t>((remote.size() + 4 * slots - 1) / (4 * slots),
                                                    1, kMostImagesPerBatch);
  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) {
    std::perror("bilevelize-folder");
    run.failed += remote.size();
    return true;
  }
  const pid_t feeder = fork();
  if (feeder == 0) {
    close(feed[0]);
    feed_images(run, remote, feed[1]);
  }
  close(feed[1]);
  // parallel runs the same ssh as the check, with the same options.
  std::string ssh;
  for (const std::string& word : ssh_command()) ssh += (ssh.empty() ? "" : " ") + word;
  int answers_fd = -1;
  const pid_t parallel =
      start({"parallel", "--pipe", "-N", std::to_string(batch), "--retries", kRetries, "--sshdelay",
             kSshDelay, "--ssh", ssh, "-S", logins, "bilevelize-folder", "--serve"},
            feed[0], false, answers_fd);
  close(feed[0]);

  PendingSaves pending;
  std::vector<WaitingResult> waiting;
  // Only the images sent get an answer, each once: a second one (of a retried batch) is dropped.
  std::vector<bool> answered(run.images.size(), true);
  for (const std::size_t index : remote) answered[index] = false;
  std::string unread;
  char buffer[65536];
  for (;;) {
    const ssize_t got = answers_fd >= 0 ? read(answers_fd, buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    unread.append(buffer, std::size_t(got));
    std::size_t start_of_line = 0;
    for (std::size_t end; (end = unread.find('\n', start_of_line)) != std::string::npos;
         start_of_line = end + 1) {
      Answer answer;
      if (!read_answer(unread.substr(start_of_line, end - start_of_line), run.images.size(),
                       answer) ||
          answered[answer.index]) {
        continue;
      }
      answered[answer.index] = true;
      const std::string& name = run.images[answer.index];
      std::string tool_line = answer.tool_line;
      bool ok = answer.saved;
      if (ok) {
        ok = fchdir(run.output_fd) == 0 &&
             save_bytes_safely(answer.result, (name + ".tif").c_str(), &pending);
        take_printed();
        if (ok) {
          // Its line waits until the result is in place.
          waiting.push_back({answer.index, tool_line});
          continue;
        }
        tool_line = could_not_save_line(name + ".tif");
      }
      ++run.failed;
      print_line(run, image_line(name, tool_line));
    }
    unread.erase(0, start_of_line);
    if (std::fflush(run.lines) != 0) run.output_lost = true;
  }
  if (answers_fd >= 0) close(answers_fd);
  if (parallel > 0) wait_for(parallel);
  if (feeder > 0) wait_for(feeder);
  for (const std::size_t index : remote) {
    if (answered[index]) continue;
    ++run.failed;
    print_line(run,
               image_line(run.images[index], "Not thresholded: no host sent its result back."));
  }
  const std::vector<bool> placed = place_results(pending, waiting, run.images);
  for (std::size_t at = 0; at < waiting.size(); ++at) {
    if (!placed[at]) ++run.failed;
    print_line(run, image_line(run.images[waiting[at].index], waiting[at].tool_line));
  }
  if (std::fflush(run.lines) != 0 || std::ferror(run.lines)) run.output_lost = true;
  return true;
}
