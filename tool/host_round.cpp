// The images of a run across hosts sent in batches, in sessions that GNU parallel starts, each fed
// by a writer process and read by a relay process of its own, and every answer read within its
// bounds and checked before it counts (tool/host_wire.h says what travels).
#include "tool/host_round.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "tool/folder_image_run.h"
#include "tool/host_wire.h"
#include "tool/reporter.h"

namespace {

// Sessions at once on each host: the host's jobs split between them, so that the second keeps
// the host's processors busy while the first ends and the next logs in.
constexpr unsigned kSessionsPerHost = 2;
// Batches for each session: one, so that every session starts at once and no second round of
// logins waits for the first to end; more only where a batch would pass kLargestBatchText.
constexpr std::size_t kBatchesPerSession = 1;
// The tries of a job whose session fails (a login dropped, say), on another host where there is
// one: GNU parallel tries it again at once, while the other sessions run.
constexpr int kTriesOfAJob = 2;
// The most bytes a batch holds, unless one image alone is larger: what a host keeps of it at once
// in its temporary folder, as it stores each record as soon as it comes.
constexpr std::uint64_t kLargestBatchText = std::uint64_t(256) << 20;

// The options added to every ssh: never a question that no one would answer, and a deadline for
// a host that does not answer or stops answering.
const std::vector<std::string> kSshOptions = {
    "-o", "BatchMode=yes",          "-o", "ConnectTimeout=30",
    "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"};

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

std::string random_hex(std::size_t bytes) {
  std::string random(bytes, '\0');
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t now = getrandom(&random[got], bytes - got, 0);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) std::abort();  // no randomness: nothing could be told from a forgery
    got += std::size_t(now);
  }
  return hex_encode(random);
}

// The size of the file `name` in the folder open as `folder_fd`, 0 when it cannot be had.
std::uint64_t file_size(int folder_fd, const std::string& name) {
  struct stat status;
  return fstatat(folder_fd, name.c_str(), &status, 0) == 0 ? std::uint64_t(status.st_size) : 0;
}

// Removes the folder of make_batch_pipes, open as `fd` (which this closes), and its pipes.
void remove_batch_pipes(int fd, const std::string& path, std::size_t count) {
  for (std::size_t job = 1; job <= count; ++job) {
    unlinkat(fd, std::to_string(job).c_str(), 0);
    unlinkat(fd, (std::to_string(job) + "-answers").c_str(), 0);
  }
  unlinkat(fd, "lock", 0);
  close(fd);
  rmdir(path.c_str());
}

// A private folder in this machine's temporary folder holding the named pipes "1" to "count",
// one for each job of a round; its path in `path`. Its descriptor, or -1.
int make_batch_pipes(std::size_t count, std::string& path) {
  const char* temporary = std::getenv("TMPDIR");
  path = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
         "/bilevelize-batches.XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t job = 1; fd >= 0 && job <= count; ++job) {
    if (mkfifoat(fd, std::to_string(job).c_str(), 0600) != 0 ||
        mkfifoat(fd, (std::to_string(job) + "-answers").c_str(), 0600) != 0) {
      remove_batch_pipes(fd, path, job);
      return -1;
    }
  }
  if (fd < 0) {
    rmdir(path.c_str());
    return -1;
  }
  // The lock that the relays take in turn to pass on their verdicts.
  const int lock = openat(fd, "lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0) {
    remove_batch_pipes(fd, path, count);
    return -1;
  }
  close(lock);
  return fd;
}

// `text` quoted for a POSIX shell, as one word.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char byte : text) quoted += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return quoted + "'";
}

}  // namespace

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

HostRun::HostRun(FolderRun& run, const std::vector<ImageShape>& shapes, unsigned jobs)
    : run_(run), shapes_(shapes), jobs_(jobs), run_token_(random_hex(16)),
      states_(run.images.size()), progress_(start_progress(run.images.size())) {}

std::size_t HostRun::batch_of(const std::string& token) const {
  // "<run token>-<batch>-<secret>"
  const std::size_t first = token.find('-'), second = token.find('-', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      token.compare(0, first, run_token_) != 0 || first != run_token_.size() ||
      second - first - 1 > 9 || second == first + 1) {
    return SIZE_MAX;
  }
  const std::size_t batch = std::strtoul(token.c_str() + first + 1, nullptr, 10);
  return batch < batches_.size() && batches_[batch].token == token ? batch : SIZE_MAX;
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

// The pipes of a job: its records, and its answers.
std::string records_pipe(std::size_t job) { return std::to_string(job); }
std::string answers_pipe(std::size_t job) { return std::to_string(job) + "-answers"; }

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
        const pid_t pid = fork();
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
        if (pid < 0) return;
        running[pid] = job;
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

void HostRun::take(std::size_t batch, std::size_t index, char kind, const std::string& line,
                   const std::string& result, const std::string& problem) {
  ImageState& state = states_[index];
  if (state.outcome == Outcome::kSaved || state.outcome == Outcome::kRefused ||
      state.outcome == Outcome::kRejected) {
    return;  // an image counts once
  }
  state.batch = batch;
  const std::string& name = run_.images[index];
  if (kind == 'R' || kind == 'M') {
    state.outcome = Outcome::kNotTaken;
    state.said = line;
    return;
  }
  const bool saved = kind == 'S';
  if (!problem.empty()) {
    state.outcome = Outcome::kRejected;
    state.said = problem;
    settle();
    return;
  }
  if (saved) {
    // Saved in its folder below the output folder, with the results waiting there.
    const std::string output_name = name + ".tif";
    std::string leaf;
    ResultGroup& group = groups_[subfolder_of(name)];
    const bool kept = enter_folder_of_result(run_.output_fd, output_name, leaf) &&
                      save_bytes_safely(result, leaf.c_str(), &group.pending);
    take_printed();
    if (kept) {
      state.outcome = Outcome::kSaved;
      // Its line waits until the result is in place.
      group.waiting.push_back({index, line});
      settle();
      return;
    }
    state.outcome = Outcome::kRefused;
    ++run_.failed;
    print_image_line(image_line(name, could_not_save_line(output_name)));
    settle();
    return;
  }
  state.outcome = Outcome::kRefused;
  ++run_.failed;
  print_image_line(image_line(name, line));
  settle();
}

void HostRun::print_image_line(const std::string& line) {
  clear_progress(progress_);
  print_line(run_, line);
}

void HostRun::settle() {
  ++progress_.done;
  if (std::fflush(run_.lines) != 0) run_.output_lost = true;
  draw_progress(progress_);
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

void HostRun::apply(const Verdict& verdict) {
  if (verdict.batch >= batches_.size() || verdict.index >= states_.size()) return;
  Batch& from = batches_[verdict.batch];
  if (verdict.type == 'P') {
    from.problem = verdict.problem;
    return;
  }
  ImageState& state = states_[verdict.index];
  if (verdict.type == 'L') {
    if (state.outcome == Outcome::kNone || state.outcome == Outcome::kNotTaken) {
      state.outcome = Outcome::kRejected;
      state.batch = verdict.batch;
      state.said = verdict.problem;
      settle();
    }
    return;
  }
  take(verdict.batch, verdict.index, verdict.kind, verdict.line, verdict.result, verdict.problem);
}

namespace {

// The verdicts' pipe as the reader of a stream that watches GNU parallel's output too: once it
// ends, `ended` is called (once); while nothing comes, the progress line (on a terminal) is
// redrawn a few times a second.
struct VerdictsWhileWatching {
  int fd;
  int parallel_fd;
  std::function<void()> ended;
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
        verdicts.ended();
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
                            const std::function<void()>& parallel_ended) {
  VerdictsWhileWatching watching{verdicts_fd, parallel_fd, parallel_ended, &progress_};
  cookie_io_functions_t functions{read_while_watching, nullptr, nullptr, close_verdicts};
  std::FILE* stream = fopencookie(&watching, "r", functions);
  if (stream == nullptr) {
    close(verdicts_fd);
    if (parallel_fd >= 0) close(parallel_fd);
    parallel_ended();
    return;
  }
  Verdict verdict;
  while (read_verdict(stream, verdict)) {
    apply(verdict);
    if (std::fflush(run_.lines) != 0) run_.output_lost = true;
  }
  std::fclose(stream);
  if (watching.parallel_fd >= 0) parallel_ended();
}

void HostRun::read_job_log(const std::string& log, std::size_t first_batch) {
  // One line a job after the heading: its sequence number (its batch, from 1), its host, and
  // its exit status in the seventh field.
  std::size_t start = log.find('\n');
  while (start != std::string::npos && start + 1 < log.size()) {
    const std::size_t end = std::min(log.find('\n', start + 1), log.size());
    const std::string line = log.substr(start + 1, end - start - 1);
    start = end < log.size() ? end : std::string::npos;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 7) continue;
    const std::size_t batch = first_batch + std::strtoul(fields[0].c_str(), nullptr, 10) - 1;
    if (batch < first_batch || batch >= batches_.size()) continue;
    std::string host = fields[1];
    const std::size_t slash = host.find('/');
    if (slash != std::string::npos && host.find_first_not_of("0123456789") == slash)
      host = host.substr(slash + 1);
    batches_[batch].host = host;
    batches_[batch].status = std::atoi(fields[6].c_str());
  }
}

std::vector<std::size_t> HostRun::send(const std::vector<std::string>& logins,
                                       const std::vector<std::size_t>& indices) {
  if (indices.empty()) return {};
  // The progress line counts the images of the first round: the others are among them.
  if (batches_.empty()) progress_.total = indices.size();
  // The batches: one for each session, none past kLargestBatchText unless of one image.
  const std::size_t first_batch = batches_.size();
  // One job a host is one session at a time; more are split between two.
  const unsigned sessions_per_host = jobs_ == 1 ? 1 : kSessionsPerHost;
  const std::size_t sessions = logins.size() * sessions_per_host;
  const std::size_t most_images =
      std::max<std::size_t>(1, (indices.size() + sessions * kBatchesPerSession - 1) /
                                   (sessions * kBatchesPerSession));
  std::uint64_t text = 0;
  for (const std::size_t index : indices) {
    const std::uint64_t record =
        file_size(run_.input_fd, run_.images[index]) + 2 * run_.images[index].size() + kLongestToken + 64;
    if (batches_.size() == first_batch || batches_.back().images.size() >= most_images ||
        (text + record > kLargestBatchText && !batches_.back().images.empty())) {
      const std::string token =
          run_token_ + "-" + std::to_string(batches_.size()) + "-" + random_hex(16);
      batches_.push_back({token, {}, "", -1, ""});
      text = 0;
    }
    batches_.back().images.push_back(index);
    text += record;
  }
  const std::size_t end_batch = batches_.size();

  // Each session reads its batch straight from a pipe of its own, a named pipe of its job's
  // number in a private folder here, which a writer process fills, and sends its answers to
  // another, which a relay process reads, judges and passes on to this one: the images never
  // pass through GNU parallel, every session is fed at once, and its answers are checked as they
  // come, the relays of several sessions at a time.
  const std::size_t jobs = end_batch - first_batch;
  std::string pipes;
  const int pipes_fd = make_batch_pipes(jobs, pipes);
  const int job_log = memfd_create("bilevelize-jobs", 0);
  int verdicts[2] = {-1, -1}, wrap_up[2] = {-1, -1};
  if (job_log < 0 || pipes_fd < 0 || pipe2(verdicts, O_CLOEXEC) != 0 ||
      pipe2(wrap_up, O_CLOEXEC) != 0) {
    if (job_log >= 0) close(job_log);
    for (const int fd : {verdicts[0], verdicts[1]})
      if (fd >= 0) close(fd);
    if (pipes_fd >= 0) remove_batch_pipes(pipes_fd, pipes, jobs);
    return indices;
  }
  // No session starts once the run is stopped: the feeder and GNU parallel start while the
  // ending signals wait, each noted before the handler can look for it.
  sigset_t previous;
  block_ending_signals(previous);
  const auto close_all = [&] {
    close(job_log);
    for (const int fd : {verdicts[0], verdicts[1], wrap_up[0], wrap_up[1]})
      if (fd >= 0) close(fd);
    remove_batch_pipes(pipes_fd, pipes, jobs);
  };
  if (run_stopped_by() != 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close_all();
    return indices;
  }
  std::fflush(stdout);
  const pid_t feeder = fork();
  if (feeder == 0) {
    leave_run_children_to_parent();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(verdicts[0]);
    close(wrap_up[1]);
    // One job more than there are sessions, so that the next job's processes already wait.
    feed(first_batch, end_batch, pipes_fd, sessions + 1, wrap_up[0], job_log, verdicts[1]);
    _exit(0);
  }
  if (feeder > 0) note_run_child(feeder);
  close(verdicts[1]);
  verdicts[1] = -1;
  close(wrap_up[0]);
  wrap_up[0] = -1;

  // The shell that GNU parallel runs each job with opens the job's pipes as ssh's input and
  // output; GNU parallel itself then has nothing of the session's but its standard error.
  std::string ssh, hosts;
  for (const std::string& word : ssh_command()) ssh += (ssh.empty() ? "" : " ") + word;
  const std::string folder = shell_quoted(pipes);
  ssh += " <" + folder + "/\"$PARALLEL_SEQ\" >" + folder + "/\"$PARALLEL_SEQ\"-answers";
  for (const std::string& host : logins)
    hosts += (hosts.empty() ? "" : ",") + std::to_string(sessions_per_host) + "/" + host;
  // One job a batch (-N0: its number is not an argument of the command).
  std::vector<std::string> command = {
      "parallel", "-N0", "--retries", std::to_string(kTriesOfAJob), "--joblog",
      "/dev/fd/" + std::to_string(job_log),
      "--ssh", ssh, "-S", hosts, "bilevelize-folder", "--serve"};
  // Each session's share of the jobs (an odd count rounded up); by default the host splits its
  // processors so itself (--serve).
  if (jobs_ != 0)
    command.push_back(std::to_string((jobs_ + sessions_per_host - 1) / sessions_per_host));
  command.push_back(":::");
  for (std::size_t job = 1; job <= jobs; ++job) command.push_back(std::to_string(job));
  int parallel_fd = -1;
  const pid_t parallel = start_program(command, -1, false, parallel_fd, true);
  if (parallel > 0) note_run_child(parallel, true);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  // Once GNU parallel has ended (its output ends with it), whatever of its group outlived it is
  // ended and the feeder told, so that the processes of jobs that never started end too.
  const auto parallel_ended = [&] {
    if (parallel > 0) {
      wait_for(parallel);
      kill(-parallel, SIGKILL);
      forget_run_child(parallel);
    }
    if (wrap_up[1] >= 0) close(wrap_up[1]);
    wrap_up[1] = -1;
  };
  read_verdicts(verdicts[0], parallel_fd, parallel_ended);
  verdicts[0] = -1;
  if (feeder > 0) {
    kill(feeder, SIGTERM);  // with no session left to feed; its writers and relays end with it
    wait_for(feeder);
    forget_run_child(feeder);
  }
  remove_batch_pipes(pipes_fd, pipes, jobs);
  std::string log;
  lseek(job_log, 0, SEEK_SET);
  read_all(job_log, log);
  read_job_log(log, first_batch);

  std::vector<std::size_t> again;
  for (const std::size_t index : indices) {
    ImageState& state = states_[index];
    if (state.outcome == Outcome::kRejected) {
      ++run_.failed;
      print_image_line(image_line(run_.images[index],
                                  "Not thresholded: host \"" + batches_[state.batch].host +
                                      "\" sent an answer that is refused: " + state.said + "."));
    } else if (state.outcome == Outcome::kNone || state.outcome == Outcome::kNotTaken) {
      again.push_back(index);
      // After a stop it is only undone: no other host or this machine takes it.
      if (state.outcome == Outcome::kNotTaken && run_stopped_by() == 0) {
        const std::string& host = batches_[state.batch].host;
        ++not_taken_by_host_[host];
        not_taken_said_[host] = state.said;
      }
    }
  }
  if (std::fflush(run_.lines) != 0) run_.output_lost = true;
  return again;
}

std::vector<std::string> HostRun::hosts_still_answering(const std::vector<std::string>& logins) const {
  std::map<std::string, bool> answered, faulty;
  for (const Batch& batch : batches_) {
    // A session that ended early (a lost connection) says nothing against its host; answers
    // that were wrong do.
    if (!batch.problem.empty()) faulty[batch.host] = true;
    for (const std::size_t index : batch.images) {
      const ImageState& state = states_[index];
      if (state.batch != std::size_t(&batch - batches_.data())) continue;
      if (state.outcome == Outcome::kSaved || state.outcome == Outcome::kRefused)
        answered[batch.host] = true;
      if (state.outcome == Outcome::kRejected || state.outcome == Outcome::kNotTaken)
        faulty[batch.host] = true;
    }
  }
  std::vector<std::string> still;
  for (const std::string& host : logins) {
    if (answered[host] && !faulty[host]) still.push_back(host);
  }
  return still;
}

bool HostRun::could_not_take(std::size_t index) const {
  return states_[index].outcome == Outcome::kNotTaken;
}

void HostRun::fail_unanswered(std::size_t index) {
  std::string line = "Not thresholded: no host sent its result back";
  const ImageState& state = states_[index];
  if (state.batch != SIZE_MAX || state.outcome == Outcome::kNone) {
    // The last batch that held it: found among the batches, as an unanswered image has no
    // answer that says so.
    for (std::size_t batch = batches_.size(); batch-- > 0;) {
      const Batch& sent = batches_[batch];
      if (!std::binary_search(sent.images.begin(), sent.images.end(), index)) continue;
      if (sent.host.empty()) break;
      const std::string what = !sent.problem.empty() ? "it sent " + sent.problem
                               : sent.status != 0
                                   ? "its session ended with status " + std::to_string(sent.status)
                                   : "its session ended without an answer for it";
      line += " (host \"" + sent.host + "\": " + what + ")";
      break;
    }
  }
  ++run_.failed;
  print_image_line(image_line(run_.images[index], line + "."));
  settle();
}

void HostRun::finish() {
  clear_progress(progress_);
  for (auto& [folder, group] : groups_) {
    const std::vector<bool> placed = place_results(group.pending, group.waiting, run_.images);
    for (std::size_t at = 0; at < group.waiting.size(); ++at) {
      if (!placed[at]) ++run_.failed;
      print_line(run_, image_line(run_.images[group.waiting[at].index], group.waiting[at].tool_line));
    }
  }
  groups_.clear();
  for (const auto& [host, count] : not_taken_by_host_) {
    std::fprintf(stderr,
                 "bilevelize-folder: host \"%s\" could not take %zu images (\"%s\"): they went to "
                 "other hosts or were run here\n",
                 escape_unambiguously(host).c_str(), count,
                 escape_unambiguously(not_taken_said_[host]).c_str());
  }
}
