// The images of a run across hosts sent in batches, in sessions that GNU parallel starts, each fed
// by a writer process and read by a relay process of its own, and every answer read within its
// bounds and checked before it counts (tool/host_wire.h says what travels).
#include "tool/host_round.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "tool/folder_image_run.h"
#include "tool/host_sessions.h"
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

// Waits for GNU parallel `pid` to end, then ends whatever of its group outlived it.
void end_parallel(pid_t pid) {
  wait_for(pid);
  kill(-pid, SIGKILL);
  forget_run_child(pid);
}

}  // namespace

std::vector<std::string> ssh_command(const std::vector<std::string>& more) {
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
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

HostRun::HostRun(FolderRun& run, const std::vector<ImageShape>& shapes, unsigned jobs,
                 std::vector<std::string> ssh_options, std::string within)
    : run_(run), shapes_(shapes), jobs_(jobs), ssh_options_(std::move(ssh_options)),
      within_(std::move(within)),
      run_token_(random_hex(16)),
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

HostRun::~HostRun() { end_waiting_sessions(); }

void HostRun::start_sessions(const std::vector<std::string>& logins) {
  end_waiting_sessions();
  Sessions sessions;
  sessions.hosts = logins;
  int jobs[2] = {-1, -1};
  sessions.pipes_fd = make_session_folder(sessions.pipes, within_);
  sessions.job_log = memfd_create("bilevelize-jobs", 0);
  if (sessions.pipes_fd < 0 || sessions.job_log < 0 || pipe2(jobs, O_CLOEXEC) != 0) {
    end_unfed(sessions, 0);
    return;
  }
  // One job a host is one session at a time; more are split between two.
  const unsigned sessions_per_host = jobs_ == 1 ? 1 : kSessionsPerHost;
  // The shell that GNU parallel runs each job with opens the job's pipes as ssh's input and
  // output; GNU parallel itself then has nothing of the session's but its standard error.
  std::string ssh, hosts;
  for (const std::string& word : ssh_command()) ssh += (ssh.empty() ? "" : " ") + word;
  // The sharing options name a folder under TMPDIR: quoted for the shell.
  for (const std::string& word : ssh_options_) ssh += " " + shell_quoted(word);
  ssh += " " + session_redirections(sessions.pipes);
  for (const std::string& host : logins)
    hosts += (hosts.empty() ? "" : ",") + std::to_string(sessions_per_host) + "/" + host;
  // One job a number read from its input (-N0: the number is not an argument of the command).
  std::vector<std::string> command = {
      "parallel", "-N0", "--retries", std::to_string(kTriesOfAJob), "--joblog",
      "/dev/fd/" + std::to_string(sessions.job_log),
      "--ssh", ssh, "-S", hosts, "bilevelize-folder", "--serve"};
  // Each session's share of the jobs (an odd count rounded up); by default the host splits its
  // processors so itself (--serve).
  if (jobs_ != 0)
    command.push_back(std::to_string((jobs_ + sessions_per_host - 1) / sessions_per_host));
  // Noted before the handler of a stop can look for it.
  sigset_t previous;
  block_ending_signals(previous);
  sessions.parallel = start_program(command, jobs[0], false, sessions.output_fd, true);
  if (sessions.parallel > 0) note_run_child(sessions.parallel, true);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(jobs[0]);
  // Its list of jobs ends when this process does, however it ends: no process started after
  // this one inherits its writing end or the log.
  sessions.jobs_fd = jobs[1];
  fcntl(sessions.job_log, F_SETFD, FD_CLOEXEC);
  if (sessions.parallel <= 0) {
    end_unfed(sessions, 0);
    return;
  }
  waiting_ = sessions;
}

void HostRun::end_waiting_sessions() {
  if (waiting_.parallel <= 0) return;
  end_unfed(waiting_, 0);
  waiting_ = Sessions();
}

void HostRun::end_unfed(Sessions& sessions, std::size_t jobs) {
  if (sessions.jobs_fd >= 0) close(sessions.jobs_fd);
  // With its list of jobs ended empty, it starts none and ends.
  if (sessions.parallel > 0) end_parallel(sessions.parallel);
  if (sessions.output_fd >= 0) close(sessions.output_fd);
  if (sessions.job_log >= 0) close(sessions.job_log);
  if (sessions.pipes_fd >= 0) remove_session_pipes(sessions.pipes_fd, sessions.pipes, jobs);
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
  // come, the relays of several sessions at a time. GNU parallel waits for its jobs already where
  // it was started during the hosts' check.
  const std::size_t jobs = end_batch - first_batch;
  if (waiting_.parallel <= 0 || waiting_.hosts != logins) start_sessions(logins);
  Sessions round = waiting_;
  waiting_ = Sessions();
  int verdicts[2] = {-1, -1}, wrap_up[2] = {-1, -1};
  const auto close_all = [&] {
    for (const int fd : {verdicts[0], verdicts[1], wrap_up[0], wrap_up[1]})
      if (fd >= 0) close(fd);
    end_unfed(round, jobs);
  };
  if (round.parallel <= 0 || !make_session_pipes(round.pipes_fd, jobs) ||
      pipe2(verdicts, O_CLOEXEC) != 0 || pipe2(wrap_up, O_CLOEXEC) != 0) {
    close_all();
    return indices;
  }
  // No session starts once the run is stopped: the feeder starts, and GNU parallel is given its
  // jobs, while the ending signals wait, the feeder noted before the handler can look for it.
  sigset_t previous;
  block_ending_signals(previous);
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
    close(round.jobs_fd);
    close(verdicts[0]);
    close(wrap_up[1]);
    // One job more than there are sessions, so that the next job's processes already wait.
    feed(first_batch, end_batch, round.pipes_fd, sessions + 1, wrap_up[0], round.job_log,
         verdicts[1]);
    _exit(0);
  }
  if (feeder < 0) {
    // Without it no session could be fed: none is started.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close_all();
    return indices;
  }
  note_run_child(feeder);
  close(verdicts[1]);
  verdicts[1] = -1;
  close(wrap_up[0]);
  wrap_up[0] = -1;
  // One job a batch, by its number from 1; GNU parallel that has ended meanwhile (stopped) takes
  // none.
  std::string numbers;
  for (std::size_t job = 1; job <= jobs; ++job) numbers += std::to_string(job) + "\n";
  write_all(round.jobs_fd, numbers);
  close(round.jobs_fd);
  round.jobs_fd = -1;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  const pid_t parallel = round.parallel;
  const int parallel_fd = round.output_fd, job_log = round.job_log;
  // Once GNU parallel has ended (its output ends with it), whatever of its group outlived it is
  // ended and the feeder told, so that the processes of jobs that never started end too.
  // Called too where the feeder and its relays ended first (`feeder_gone`), as a feeder stopped
  // or failed: the pipes are then closed to GNU parallel's shells that wait for one, so that
  // they end, and it does.
  const auto parallel_ended = [&](bool feeder_gone) {
    if (feeder_gone) close_session_pipes(round.pipes_fd, jobs);
    end_parallel(parallel);
    if (wrap_up[1] >= 0) close(wrap_up[1]);
    wrap_up[1] = -1;
  };
  read_verdicts(verdicts[0], parallel_fd, parallel_ended);
  verdicts[0] = -1;
  kill(feeder, SIGTERM);  // with no session left to feed; its writers and relays end with it
  wait_for(feeder);
  forget_run_child(feeder);
  // A shell that GNU parallel started as a stop came, in a group of its own, may still wait for
  // its pipe.
  close_session_pipes(round.pipes_fd, jobs);
  remove_session_pipes(round.pipes_fd, round.pipes, jobs);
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
