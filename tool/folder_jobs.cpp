// The folder command's jobs on this machine: processes that take image after image, each image in
// a confined child of its own, and report each one's line to the command, which prints it.
#include "tool/folder_jobs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tool/folder_image_run.h"
#include "tool/folder_placing.h"
#include "tool/image_run.h"

namespace {

// The reports that jobs send the parent, one write each (atomic on a pipe up to PIPE_BUF bytes):
// a kind, the image's index, a space, and its line, then a newline.
constexpr char kSavedReport = 'S';   // the image's result is in place and on disk
constexpr char kFailedReport = 'F';  // the image failed
constexpr std::size_t kLongestReport = PIPE_BUF;

// The signals after which the command ends, once its jobs are told.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The jobs, for the signal handler: it passes an ending signal on to each.
constexpr std::size_t kJobsNoted = kMostJobs;
volatile sig_atomic_t job_pids[kJobsNoted];
volatile sig_atomic_t jobs_noted = 0;

void end_with_jobs(int signal_number) {
  for (sig_atomic_t job = 0; job < jobs_noted; ++job) {
    if (job_pids[job] > 0) kill(pid_t(job_pids[job]), signal_number);
  }
  // Each job removes its temporary files as it ends: the command ends only after them all.
  for (sig_atomic_t job = 0; job < jobs_noted; ++job) {
    if (job_pids[job] <= 0) continue;
    while (waitpid(pid_t(job_pids[job]), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The next image to take, shared by every job.
struct SharedQueue {
  std::atomic<std::size_t> next{0};
};

// Sends `report` in one write; a failure loses it, and the parent then reports the image itself.
void send_report(int fd, char kind, std::size_t index, const std::string& line) {
  std::string report = kind + std::to_string(index) + ' ' + line;
  if (report.size() > kLongestReport - 1) report.resize(kLongestReport - 1);
  report += '\n';
  while (write(fd, report.data(), report.size()) < 0 && errno == EINTR) {
  }
}

// One job: takes image after image from `queue` until none is left, and reports each on `reports`.
[[noreturn]] void run_job(const FolderRun& run, SharedQueue& queue, int reports) {
  prepare_for_image_runs();
  if (!capture_standard_output()) _exit(1);
  PendingSaves pending;
  std::vector<WaitingResult> waiting;
  for (;;) {
    const std::size_t index = queue.next.fetch_add(1);
    if (index >= run.images.size()) break;
    const std::string& name = run.images[index];
    std::string tool_line;
    const bool ok = threshold_one(run.input_fd, run.output_fd, name, pending, tool_line);
    // A refusal is final now; a result's line waits until the result is in place.
    if (ok) {
      waiting.push_back({index, image_line(name, tool_line)});
    } else {
      send_report(reports, kFailedReport, index, image_line(name, tool_line));
    }
  }
  const std::vector<bool> placed = place_results(pending, waiting, run.images);
  for (std::size_t at = 0; at < waiting.size(); ++at) {
    send_report(reports, placed[at] ? kSavedReport : kFailedReport, waiting[at].index,
                waiting[at].line);
  }
  _exit(0);
}

// Reads the jobs' reports from `reports` until every job has closed it, printing each line and
// noting in `reported` which images had theirs.
void collect_reports(FolderRun& run, int reports, std::vector<bool>& reported) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(reports, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, std::size_t(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string report = pending.substr(start, end - start);
      const std::size_t space = report.find(' ');
      if (report.size() < 2 || space == std::string::npos) continue;
      const std::size_t index = std::strtoull(report.c_str() + 1, nullptr, 10);
      if (index >= run.images.size()) continue;
      if (report[0] != kSavedReport) ++run.failed;
      reported[index] = true;
      print_line(run, report.substr(space + 1));
    }
    pending.erase(0, start);
    if (std::fflush(run.lines) != 0) run.output_lost = true;
  }
}

}  // namespace

void run_on_this_machine(FolderRun& run, unsigned jobs) {
  if (run.images.empty()) return;
  jobs = unsigned(std::min<std::size_t>({jobs, run.images.size(), kJobsNoted}));
  void* shared =
      mmap(nullptr, sizeof(SharedQueue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int reports[2];
  if (shared == MAP_FAILED || pipe2(reports, O_CLOEXEC) != 0) {
    std::perror("bilevelize-folder");
    run.failed = run.images.size();
    return;
  }
  SharedQueue& queue = *new (shared) SharedQueue;

  // The ending signals wait while the jobs start: a job must not run the parent's handler.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  for (int signal_number : kEndingSignals) {
    struct sigaction old_action;
    if (sigaction(signal_number, nullptr, &old_action) == 0 && old_action.sa_handler != SIG_IGN)
      signal(signal_number, end_with_jobs);
  }
  std::fflush(stdout);
  const pid_t parent = getpid();
  std::vector<pid_t> pids;
  for (unsigned job = 0; job < jobs; ++job) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A job dies with the command, cleaning up as after SIGTERM.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      for (int signal_number : kEndingSignals) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) == 0 &&
            old_action.sa_handler == end_with_jobs) {
          signal(signal_number, SIG_DFL);
        }
      }
      close(reports[0]);
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      run_job(run, queue, reports[1]);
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
  // An image whose job ended before it said how the image went has no known result.
  for (std::size_t index = 0; index < run.images.size(); ++index) {
    if (reported[index]) continue;
    ++run.failed;
    print_line(run, image_line(run.images[index], "Not thresholded: its job ended early."));
  }
}

