// The folder command's jobs on this machine: processes that take image after image, each image in
// a confined child of its own, put their results in place in small groups, and report each
// image's line to the command, which prints it.
#include "tool/folder_jobs.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tool/child_heap.h"
#include "tool/folder_image_run.h"
#include "tool/folder_placing.h"
#include "tool/folder_progress.h"
#include "tool/image_run.h"
#include "tool/interruption.h"
#include "tool/loader.h"
#include "tool/memory_share.h"
#include "tool/reporter.h"
#include "tool/size_limits.h"

namespace {

// A job puts its finished results in place once it has this many, or once the first of them has
// waited this long, whichever comes first (bench/README.md has the measurements behind both):
// few enough that lines flow and a crash loses little, enough that the syncs stay a small part
// of an image's cost.
constexpr std::size_t kMostResultsWaiting = 8;
constexpr std::chrono::milliseconds kLongestWait{250};

// The reports that jobs send the parent, each write whole on the pipe (atomic up to PIPE_BUF
// bytes): a kind, the image's index, a space, and the tool's line for it escaped
// (escape_unambiguously), then a newline. A line too long for one write goes first in parts,
// each its own write, and the parent joins an image's parts in its report. The parent, which
// knows the image's name, makes the image's line.
constexpr char kSavedReport = 'S';   // the image's result is in place and on disk
constexpr char kFailedReport = 'F';  // the image failed
constexpr char kPartOfReport = 'P';  // the next part of the image's line; its report follows
constexpr std::size_t kLongestReport = PIPE_BUF;

// The jobs, for the signal handler: it passes an ending signal on to each, and notes it.
constexpr std::size_t kJobsNoted = kMostJobs;
volatile sig_atomic_t job_pids[kJobsNoted];
volatile sig_atomic_t jobs_noted = 0;
volatile sig_atomic_t stopped_by = 0;

// The command's handler of an ending signal: each job puts in place what it has finished and
// ends; the command reads their reports until then (collect_reports), then ends by the signal.
void stop_jobs(int signal_number) {
  stopped_by = signal_number;
  for (sig_atomic_t job = 0; job < jobs_noted; ++job) {
    if (job_pids[job] > 0) kill(pid_t(job_pids[job]), signal_number);
  }
}

// What the jobs share: the next image to take, and the memory their decodes may believe.
struct SharedQueue {
  std::atomic<std::size_t> next{0};
  MemoryShare memory;
};

bool stopping() { return stop_signal() != 0; }

// Writes `report` and a newline in one write; a failure loses it, and the parent then reports
// the image itself.
void write_report(int fd, std::string report) {
  report += '\n';
  while (write(fd, report.data(), report.size()) < 0 && errno == EINTR) {
  }
}

// Sends the report of image `index`: parts of its line as long as need be, then the report.
void send_report(int fd, char kind, std::size_t index, const std::string& tool_line) {
  const std::string head = std::to_string(index) + ' ';
  const std::string line = escape_unambiguously(tool_line);
  const std::size_t room = kLongestReport - 2 - head.size();
  std::size_t at = 0;
  for (; line.size() - at > room; at += room)
    write_report(fd, kPartOfReport + head + line.substr(at, room));
  write_report(fd, kind + head + line.substr(at));
}

// The results of one job waiting to be put in place, and since when.
struct Group : ResultGroup {
  std::chrono::steady_clock::time_point first_finished;
};

// Puts the results of `group` in place and reports each.
void place_group(const FolderRun& run, Group& group, int reports) {
  if (group.waiting.empty()) return;
  const std::vector<bool> placed = place_results(group.pending, group.waiting, run.images);
  for (std::size_t at = 0; at < group.waiting.size(); ++at) {
    send_report(reports, placed[at] ? kSavedReport : kFailedReport, group.waiting[at].index,
                group.waiting[at].tool_line);
  }
  group.waiting.clear();
}

// The standard output of a job: the capture that its children's lines go to, and the one that
// its saves print into while a child runs.
struct Captures {
  int decodes = -1;
  int saves = -1;
};

// Saves `decoded`, adds it to `group` (or reports it failed) and puts the group in place when it
// is full or has waited long enough. While a child decodes (`child_runs`), what the save prints
// goes to the saves' capture, apart from the child's lines.
void save_into_group(const FolderRun& run, Group& group, DecodedImage& decoded, std::size_t index,
                     bool child_runs, const Captures& captures, int reports) {
  // The results of one group share a folder: one of another folder starts a new group.
  if (!group.waiting.empty() &&
      subfolder_of(run.images[group.waiting.front().index]) != subfolder_of(decoded.name))
    place_group(run, group, reports);
  if (child_runs && !print_into(captures.saves)) _exit(1);
  std::string tool_line;
  if (save_decoded(run.output_fd, decoded, group.pending, tool_line)) {
    if (group.waiting.empty()) group.first_finished = std::chrono::steady_clock::now();
    group.waiting.push_back({index, tool_line});
  } else if (stop_signal() == 0) {
    send_report(reports, kFailedReport, index, tool_line);
  }
  if (group.waiting.size() >= kMostResultsWaiting ||
      (!group.waiting.empty() &&
       std::chrono::steady_clock::now() - group.first_finished >= kLongestWait)) {
    place_group(run, group, reports);
  }
  if (child_runs && !print_into(captures.decodes)) _exit(1);
}

// Decodes the image `name` in a child that has the whole of the memory the jobs share, once no
// other job decodes: for an image too large for a job's share.
bool decode_alone(const FolderRun& run, SharedQueue& queue, const std::string& name,
                  DecodedImage& decoded, std::string& tool_line) {
  const std::uint64_t pool = begin_decode_alone(queue.memory, stopping);
  bool ok = false;
  if (!stopping()) {
    cap_memory_available(pool);
    StartedChild child;
    ok = start_image(run.input_fd, name, child, tool_line) &&
         finish_image(child, name, decoded, tool_line);
  }
  end_decode_alone(queue.memory);
  return ok;
}

// One job: takes image after image from `queue` until none is left or an ending signal asks it
// to stop, and reports each on `reports`. Each image's child decodes within the job's share of
// memory while the job saves the image before it; an image too large for its share runs again
// once no other job decodes, with the whole of it, and is refused as too large only then.
// Stopped, it puts in place what it has finished and ends by the signal; the image it was
// decoding is left undone, unreported.
[[noreturn]] void run_job(const FolderRun& run, SharedQueue& queue, unsigned seat, int reports) {
  if (!capture_standard_output()) _exit(1);
  Captures captures;
  captures.decodes = dup(STDOUT_FILENO);
  captures.saves = open_capture();
  if (captures.decodes < 0 || captures.saves < 0) _exit(1);
  Group group;
  DecodedImage decoded;  // the image before, decoded and not saved yet
  std::size_t decoded_index = 0;
  bool saving = false;
  for (;;) {
    const std::size_t index = stop_signal() == 0 ? queue.next.fetch_add(1) : run.images.size();
    if (index >= run.images.size()) break;
    const std::string& name = run.images[index];
    const std::uint64_t share = begin_shared_decode(queue.memory, seat, stopping);
    StartedChild child;
    std::string tool_line;
    bool started = false;
    if (!stopping()) {
      cap_memory_available(share);
      started = start_image(run.input_fd, name, child, tool_line);
    }
    if (saving) save_into_group(run, group, decoded, decoded_index, started, captures, reports);
    saving = false;
    bool ok = started && finish_image(child, name, decoded, tool_line);
    end_shared_decode(queue.memory, seat);
    if (!ok && !stopping() && queue.memory.sharers > 1 && tool_line == too_large_line(name))
      ok = decode_alone(run, queue, name, decoded, tool_line);
    if (ok) {
      saving = true;
      decoded_index = index;
    } else if (stop_signal() == 0) {
      send_report(reports, kFailedReport, index, tool_line);
    }
  }
  if (saving) save_into_group(run, group, decoded, decoded_index, false, captures, reports);
  place_group(run, group, reports);
  if (stop_signal() != 0) end_as_signalled(stop_signal());
  _exit(0);
}

// Reads the jobs' reports from `reports` until every job has closed it, printing each line and
// noting in `reported` which images had theirs; the progress line, on a terminal, between them.
void collect_reports(FolderRun& run, int reports, std::vector<bool>& reported) {
  Progress progress = start_progress(run.images.size());
  std::string unread;
  std::vector<std::string> parts(run.images.size());  // the parts of lines not yet reported
  char buffer[65536];
  for (;;) {
    if (progress.shown) {
      draw_progress(progress);
      pollfd ready{reports, POLLIN, 0};
      if (poll(&ready, 1, int(kProgressRedraw.count())) == 0) continue;
    }
    const ssize_t got = read(reports, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    unread.append(buffer, std::size_t(got));
    clear_progress(progress);
    std::size_t start = 0;
    for (std::size_t end; (end = unread.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string report = unread.substr(start, end - start);
      const std::size_t space = report.find(' ');
      if (report.size() < 2 || space == std::string::npos) continue;
      const std::size_t index = std::strtoull(report.c_str() + 1, nullptr, 10);
      if (index >= run.images.size() || reported[index]) continue;
      if (report[0] == kPartOfReport) {
        parts[index] += report.substr(space + 1);
        continue;
      }
      if (report[0] != kSavedReport) ++run.failed;
      reported[index] = true;
      ++progress.done;
      print_line(run, escape_unambiguously(run.images[index]) + ": " + parts[index] +
                          report.substr(space + 1));
      std::string().swap(parts[index]);
    }
    unread.erase(0, start);
    if (std::fflush(run.lines) != 0) run.output_lost = true;
  }
  clear_progress(progress);
}

}  // namespace

void run_on_this_machine(FolderRun& run, unsigned jobs) {
  if (run.images.empty()) return;
  jobs = unsigned(std::min<std::size_t>({jobs, run.images.size(), kJobsNoted, kMostSharers}));
  void* shared =
      mmap(nullptr, sizeof(SharedQueue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int reports[2];
  if (shared == MAP_FAILED || pipe2(reports, O_CLOEXEC) != 0) {
    std::perror("bilevelize-folder");
    run.failed = run.images.size();
    return;
  }
  SharedQueue& queue = *new (shared) SharedQueue;
  // What every decode of the run may believe together: what this process may have now.
  start_memory_share(queue.memory, memory_available(), jobs);

  // The ending signals wait while the jobs start: a job must not run the parent's handler.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  for (int signal_number : kEndingSignals) {
    struct sigaction old_action;
    if (sigaction(signal_number, nullptr, &old_action) == 0 && old_action.sa_handler != SIG_IGN)
      signal(signal_number, stop_jobs);
  }
  std::fflush(stdout);
  const pid_t parent = getpid();
  std::vector<pid_t> pids;
  for (unsigned job = 0; job < jobs; ++job) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A job dies with the command, putting in place what it has finished as after SIGTERM.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      for (int signal_number : kEndingSignals) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) == 0 &&
            old_action.sa_handler == stop_jobs) {
          signal(signal_number, SIG_DFL);
        }
      }
      close(reports[0]);
      // Its own handlers are in place before the signals reach it.
      prepare_for_image_runs();
      // Its children, one after another, take their large blocks from pages it keeps for them.
      want_child_heap();
      stop_softly_on_termination_signals();
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      run_job(run, queue, job, reports[1]);
    }
    if (pid < 0) break;
    pids.push_back(pid);
    job_pids[jobs_noted] = pid;
    jobs_noted = jobs_noted + 1;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(reports[1]);

  std::vector<bool> reported(run.images.size(), false);
  collect_reports(run, reports[0], reported);
  close(reports[0]);
  for (std::size_t job = 0; job < pids.size(); ++job) {
    // Waited for while the signal handler still knows it, then forgotten before it is reaped, so
    // that the handler never signals a pid that another process may have by then.
    siginfo_t ended;
    while (waitid(P_PID, id_t(pids[job]), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    job_pids[job] = 0;
    int status;
    while (waitpid(pids[job], &status, 0) < 0 && errno == EINTR) {
    }
  }
  jobs_noted = 0;
  munmap(shared, sizeof(SharedQueue));
  run.stopped_by = stopped_by;
  // An image whose job ended before it said how the image went has no known result: after a stop
  // it is undone, and otherwise its job ended early.
  for (std::size_t index = 0; index < run.images.size(); ++index) {
    if (reported[index]) continue;
    if (run.stopped_by != 0) {
      ++run.not_done;
      continue;
    }
    ++run.failed;
    print_line(run, image_line(run.images[index], "Not thresholded: its job ended early."));
  }
}
