// The sessions of a round across hosts: each fed through a named pipe of its own by a writer
// process, its answers read through another by a relay process, which bounds and judges each as
// it comes and passes its verdict on to the command (tool/host_round.h).
#include "tool/host_sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool/answer_check.h"
#include "tool/folder_progress.h"
#include "tool/host_round.h"
#include "tool/host_wire.h"

namespace {

// The pipes of a job: its records, named by its number, and its answers.
constexpr const char* kAnswersPipeSuffix = "-answers";
std::string records_pipe(std::size_t job) { return std::to_string(job); }
std::string answers_pipe(std::size_t job) { return std::to_string(job) + kAnswersPipeSuffix; }

// Sends `size` bytes of the file `from` (from its start) to `to`. False when it cannot, or when
// the file holds fewer.
bool send_file(int from, int to, std::uint64_t size) {
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t sent = sendfile(to, from, nullptr, std::size_t(std::min<std::uint64_t>(left, 1 << 30)));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= std::uint64_t(sent);
  }
  return true;
}

}  // namespace

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char byte : text) quoted += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return quoted + "'";
}

void remove_session_pipes(int fd, const std::string& path, std::size_t jobs) {
  for (std::size_t job = 1; job <= jobs; ++job) {
    unlinkat(fd, records_pipe(job).c_str(), 0);
    unlinkat(fd, answers_pipe(job).c_str(), 0);
  }
  unlinkat(fd, "lock", 0);
  close(fd);
  rmdir(path.c_str());
}

int make_session_folder(std::string& path, const std::string& within) {
  const int fd = make_private_folder(kSessionFolderPrefix, path, within);
  if (fd < 0) return -1;
  // The lock that the relays take in turn to pass on their verdicts.
  const int lock = openat(fd, "lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0) {
    remove_session_pipes(fd, path, 0);
    return -1;
  }
  close(lock);
  return fd;
}

bool make_session_pipes(int fd, std::size_t jobs) {
  for (std::size_t job = 1; job <= jobs; ++job) {
    if (mkfifoat(fd, records_pipe(job).c_str(), 0600) != 0 ||
        mkfifoat(fd, answers_pipe(job).c_str(), 0600) != 0) {
      return false;
    }
  }
  return true;
}

void close_session_pipes(int fd, std::size_t jobs) {
  for (std::size_t job = 1; job <= jobs; ++job) {
    // A relay waiting for a writer of the answers finds one, then the end. The answers' pipe goes
    // first: a shell let through below then cannot open it.
    const std::string answers = answers_pipe(job), records = records_pipe(job);
    const int answers_writer = openat(fd, answers.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlinkat(fd, answers.c_str(), 0);
    if (answers_writer >= 0) close(answers_writer);
    // A shell waiting for a writer of the records finds one, held until the pipe is gone, then
    // the end; a writer waiting for a reader finds this one, then a closed pipe.
    const int records_reader = openat(fd, records.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int records_writer = openat(fd, records.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlinkat(fd, records.c_str(), 0);
    for (const int end : {records_writer, records_reader})
      if (end >= 0) close(end);
  }
}

std::string session_redirections(const std::string& path) {
  const std::string folder = shell_quoted(path);
  return "<" + folder + "/\"$PARALLEL_SEQ\" >" + folder + "/\"$PARALLEL_SEQ\"" +
         kAnswersPipeSuffix;
}

void HostRun::feed_batch(std::size_t batch, int fd) const {
  const Batch& sent = batches_[batch];
  for (const std::size_t index : sent.images) {
    const std::string& name = run_.images[index];
    const int image = openat(run_.input_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    // An image that cannot be read now is left out: it then has no answer.
    if (image < 0 || fstat(image, &status) != 0 || !S_ISREG(status.st_mode)) {
      if (image >= 0) close(image);
      continue;
    }
    const std::string head = sent.token + " " + std::to_string(index) + " " + hex_encode(name) +
                             " " + std::to_string(status.st_size) + " ";
    // The file's bytes go from the page cache to the pipe, uncopied; a file that changed its
    // size meanwhile cuts the record short, and the session then gets no more.
    const bool sent_whole = write_all(fd, head) &&
                            send_file(image, fd, std::uint64_t(status.st_size)) &&
                            write_all(fd, "\n");
    close(image);
    if (!sent_whole) return;
  }
}

namespace {

// Lets the processes of the job `job` that wait to open its pipes go on: a writer waiting for
// a reader of the records, a relay waiting for a writer of the answers. Each then finds its
// pipe closed at once.
void release_waiting_opens(int folder_fd, std::size_t job) {
  const int records =
      openat(folder_fd, records_pipe(job).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (records >= 0) close(records);
  const int answers =
      openat(folder_fd, answers_pipe(job).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (answers >= 0) close(answers);
}

// The jobs that GNU parallel's log of jobs, `log_fd`, shows as ended for good (it writes a job's
// line once no more tries of it follow), from `offset` on, which moves past the whole lines read.
std::vector<std::size_t> jobs_ended(int log_fd, off_t& offset) {
  std::vector<std::size_t> ended;
  char buffer[4096];
  const ssize_t got = pread(log_fd, buffer, sizeof buffer, offset);
  if (got <= 0) return ended;
  std::size_t start = 0;
  for (std::size_t at = 0; at < std::size_t(got); ++at) {
    if (buffer[at] != '\n') continue;
    // The heading's first field is not a number; a job's is its number.
    ended.push_back(std::strtoul(buffer + start, nullptr, 10));
    start = at + 1;
  }
  offset += off_t(start);
  return ended;
}

}  // namespace

void HostRun::feed(std::size_t first_batch, std::size_t end_batch, int folder_fd,
                   std::size_t at_once, int wrap_up_fd, int job_log_fd, int verdicts_fd) const {
  // A session that ends early closes its pipe: its writer then ends at its next write.
  signal(SIGPIPE, SIG_IGN);
  const pid_t feeder = getpid();
  const std::size_t jobs = end_batch - first_batch;
  // For each job from 1, set once it has ended for good: its writer and relay then end as soon
  // as they next open its pipes, instead of waiting for another try of it.
  void* shared = mmap(nullptr, jobs + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  volatile char* const ended_for_good = static_cast<volatile char*>(shared);
  // The processes of each job started and not ended, by pid: the job's number.
  std::map<pid_t, std::size_t> running;
  bool wrapping_up = false;
  off_t log_read = 0;
  for (std::size_t batch = first_batch; (batch < end_batch && !wrapping_up) || !running.empty();) {
    // Two processes a job, at most `at_once` jobs at a time.
    if (!wrapping_up && batch < end_batch && running.size() < 2 * at_once) {
      const std::size_t job = batch - first_batch + 1;
      for (const bool relay : {false, true}) {
        // A fork that fails (too many processes) is tried again a moment later, while GNU
        // parallel runs: the job's shell waits for both of its pipes.
        pid_t pid;
        while ((pid = fork()) < 0) {
          pollfd ended{wrap_up_fd, POLLIN, 0};
          if (poll(&ended, 1, 10) > 0 && ended.revents != 0) break;
        }
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (getppid() != feeder) _exit(1);
          // Each try of the job: its shell opens the records' pipe, then the answers'.
          for (;;) {
            const std::string pipe = relay ? answers_pipe(job) : records_pipe(job);
            const int fd = openat(folder_fd, pipe.c_str(), (relay ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0 || ended_for_good[job]) _exit(0);
            if (relay) {
              // Its answers end when its session does (and those of a try that opens the pipe
              // before then come with them).
              relay_answers(batch, fd, folder_fd, verdicts_fd);
              continue;
            }
            feed_batch(batch, fd);
            // The next try opens a pipe of its own: this try's reader keeps the one it has.
            unlinkat(folder_fd, pipe.c_str(), 0);
            if (mkfifoat(folder_fd, pipe.c_str(), 0600) != 0) _exit(1);
            close(fd);
          }
        }
        if (pid > 0) running[pid] = job;
      }
      ++batch;
      continue;
    }
    // GNU parallel has ended (the command closes the other end): no job starts any more.
    if (!wrapping_up) {
      pollfd ended{wrap_up_fd, POLLIN, 0};
      wrapping_up = poll(&ended, 1, 0) > 0 && ended.revents != 0;
    }
    for (const std::size_t job : jobs_ended(job_log_fd, log_read)) {
      if (job >= 1 && job <= jobs) ended_for_good[job] = 1;
    }
    for (const auto& [pid, job] : running) {
      if (wrapping_up) ended_for_good[job] = 1;
      if (ended_for_good[job]) release_waiting_opens(folder_fd, job);
    }
    const pid_t done = waitpid(-1, nullptr, WNOHANG);
    if (done > 0) {
      running.erase(done);
    } else if (done < 0 && errno != EINTR) {
      return;
    } else if (done == 0) {
      // Until a process ends or GNU parallel does, a hundredth of a second at a time.
      pollfd ended{wrap_up_fd, POLLIN, 0};
      poll(&ended, wrapping_up ? 0 : 1, 10);
    }
  }
}

bool HostRun::judge_answer(WireReader& answers, std::size_t own_batch, Verdict& verdict) const {
  std::string token, kind, line_hex;
  std::uint64_t index = 0, size = 0;
  if (!answers.field(token, kLongestToken, kTokenBytes, ' ')) return false;
  // Not of this session's batch: printed by something else.
  if (batch_of(token) != own_batch) return false;
  const Batch& from = batches_[own_batch];
  verdict = Verdict();
  verdict.batch = own_batch;
  verdict.type = 'P';
  if (!answers.number(index, SIZE_MAX, ' ') ||
      !std::binary_search(from.images.begin(), from.images.end(), std::size_t(index))) {
    verdict.problem = "an answer for an image that it was not sent";
    return true;
  }
  verdict.index = std::size_t(index);
  if (!answers.field(kind, 1, "SFRM", ' ')) {
    verdict.problem = "an answer of no kind";
    return true;
  }
  verdict.kind = kind[0];
  if (!answers.field(line_hex, 2 * kLongestAnswerLine, "0123456789abcdef", ' ') ||
      !hex_decode(line_hex, verdict.line)) {
    verdict.problem = "an answer whose line is not one";
    return true;
  }
  const std::uint64_t most = kind == "S" ? most_result_bytes(shapes_[index]) : 0;
  if (!answers.number(size, SIZE_MAX, ' ')) {
    verdict.problem = "an answer without the size of its result";
    return true;
  }
  if (size > most) {
    verdict.type = 'L';
    verdict.problem = "an answer longer than a result of this image can be";
    return true;
  }
  if (!answers.base64_then_newline(size, [&](const std::string& bytes) {
        verdict.result += bytes;
        return true;
      })) {
    verdict.problem = "an answer cut short";
    return true;
  }
  verdict.type = 'A';
  const bool saved = verdict.kind == 'S';
  if (verdict.kind == 'R' || verdict.kind == 'M') {
    verdict.problem.clear();
  } else if (!is_tool_line(verdict.line, run_.images[index], saved)) {
    verdict.problem = "a line that the tool does not print";
  } else if (saved) {
    verdict.problem = result_problem(verdict.result, shapes_[index]);
  }
  return true;
}

namespace {

// A verdict as it travels from a relay to the command, which trusts it (the relay is its own):
// "<type> <batch> <index> <kind> <line's size> <problem's size> <result's size>\n", then the
// line, the problem and the result.
std::string verdict_message(const HostRun::Verdict& verdict) {
  return std::string(1, verdict.type) + " " + std::to_string(verdict.batch) + " " +
         std::to_string(verdict.index) + " " + std::string(1, verdict.kind) + " " +
         std::to_string(verdict.line.size()) + " " + std::to_string(verdict.problem.size()) +
         " " + std::to_string(verdict.result.size()) + "\n" + verdict.line + verdict.problem +
         verdict.result;
}

bool read_exactly(std::FILE* stream, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  return size == 0 || std::fread(&bytes[0], 1, size, stream) == size;
}

// The next verdict from `stream`; false at its end, or where a relay that was stopped left one
// cut short.
bool read_verdict(std::FILE* stream, HostRun::Verdict& verdict) {
  char type = 0, kind = 0;
  unsigned long long batch = 0, index = 0, line = 0, problem = 0, result = 0;
  if (std::fscanf(stream, "%c %llu %llu %c %llu %llu %llu", &type, &batch, &index, &kind, &line,
                  &problem, &result) != 7 ||
      std::fgetc(stream) != '\n') {
    return false;
  }
  verdict.type = type;
  verdict.batch = std::size_t(batch);
  verdict.index = std::size_t(index);
  verdict.kind = kind;
  return read_exactly(stream, std::size_t(line), verdict.line) &&
         read_exactly(stream, std::size_t(problem), verdict.problem) &&
         read_exactly(stream, std::size_t(result), verdict.result);
}

}  // namespace

void HostRun::relay_answers(std::size_t batch, int answers_fd, int folder_fd,
                            int verdicts_fd) const {
  std::FILE* stream = fdopen(answers_fd, "r");
  if (stream == nullptr) return;
  WireReader answers(stream);
  Verdict verdict;
  while (answers.skip_past('#')) {
    if (!judge_answer(answers, batch, verdict)) continue;
    // One verdict at a time on the command's pipe, whichever relay sends it.
    const int lock = openat(folder_fd, "lock", O_RDONLY | O_CLOEXEC);
    if (lock >= 0) flock(lock, LOCK_EX);
    const bool sent = write_all(verdicts_fd, verdict_message(verdict));
    if (lock >= 0) close(lock);
    if (!sent) break;
  }
  std::fclose(stream);
}

namespace {

// The verdicts' pipe as the reader of a stream that watches GNU parallel's output too: once it
// ends, `ended` is called (once); while nothing comes, the progress line (on a terminal) is
// redrawn a few times a second.
struct VerdictsWhileWatching {
  int fd;
  int parallel_fd;
  std::function<void(bool feeder_gone)> ended;
  Progress* progress;
};

ssize_t read_while_watching(void* cookie, char* buffer, std::size_t size) {
  VerdictsWhileWatching& verdicts = *static_cast<VerdictsWhileWatching*>(cookie);
  for (;;) {
    pollfd ready[2] = {{verdicts.fd, POLLIN, 0}, {verdicts.parallel_fd, POLLIN, 0}};
    const int timeout = verdicts.progress->shown ? int(kProgressRedraw.count()) : -1;
    const int got = poll(ready, verdicts.parallel_fd >= 0 ? 2 : 1, timeout);
    if (got == 0 || (got < 0 && errno == EINTR)) {
      draw_progress(*verdicts.progress);
      continue;
    }
    if (verdicts.parallel_fd >= 0 && ready[1].revents != 0) {
      char nothing[256];
      const ssize_t read_now = read(verdicts.parallel_fd, nothing, sizeof nothing);
      if (read_now <= 0 && !(read_now < 0 && errno == EINTR)) {
        close(verdicts.parallel_fd);
        verdicts.parallel_fd = -1;
        verdicts.ended(false);
      }
    }
    if (ready[0].revents == 0) continue;
    const ssize_t read_now = read(verdicts.fd, buffer, size);
    if (read_now >= 0 || errno != EINTR) return read_now;
  }
}

int close_verdicts(void* cookie) {
  VerdictsWhileWatching& verdicts = *static_cast<VerdictsWhileWatching*>(cookie);
  if (verdicts.parallel_fd >= 0) close(verdicts.parallel_fd);
  return close(verdicts.fd);
}

}  // namespace

void HostRun::read_verdicts(int verdicts_fd, int parallel_fd,
                            const std::function<void(bool feeder_gone)>& parallel_ended) {
  VerdictsWhileWatching watching{verdicts_fd, parallel_fd, parallel_ended, &progress_};
  cookie_io_functions_t functions{read_while_watching, nullptr, nullptr, close_verdicts};
  std::FILE* stream = fopencookie(&watching, "r", functions);
  if (stream == nullptr) {
    close(verdicts_fd);
    if (parallel_fd >= 0) close(parallel_fd);
    parallel_ended(false);
    return;
  }
  Verdict verdict;
  while (read_verdict(stream, verdict)) {
    apply(verdict);
    if (std::fflush(run_.lines) != 0) run_.output_lost = true;
  }
  std::fclose(stream);
  if (watching.parallel_fd >= 0) parallel_ended(true);
}

