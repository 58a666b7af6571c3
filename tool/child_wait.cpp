// The parent's wait for the decoding child, with its deadline, and the child's error channel.
#include "tool/child_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tool/interruption.h"
#include "tool/under_valgrind.h"

namespace {

// What the parent keeps of the child's standard error: a sanitizer's report fits, a flood does not.
// It reads it this many bytes at a time.
constexpr std::size_t kErrorBytesKept = 256 * 1024;
constexpr std::size_t kErrorBytesReadAtOnce = 16384;

// The parent's deadline: twice the CPU limit in force in the child, plus this. CPU limits are
// counted up to kLongestDeadlineCounted seconds, so that the deadline cannot wrap.
constexpr std::chrono::seconds kDeadlineGrace(2);
constexpr std::uint64_t kLongestDeadlineCounted = std::uint64_t(1) << 30;
// How often the parent looks at the child's CPU limit while it waits.
constexpr int kDeadlineCheckMilliseconds = 250;

// Reads what the child wrote on its error channel `fd` (non-blocking) so far into `kept`, up to
// kErrorBytesKept bytes; the rest is dropped. Returns false once the channel is closed.
bool read_errors(int fd, std::string& kept) {
  char buffer[kErrorBytesReadAtOnce];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      kept.append(buffer, std::min(std::size_t(got), kErrorBytesKept - kept.size()));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Reaps the child `pid`, which has ended or been killed, into `status`. The signal handler forgets
// it first, while the pid still names it (a zombie), so that it never kills a process that has
// taken the pid since. False when it cannot be reaped.
bool reap_child(pid_t pid, int& status) {
  note_decoding_child(0);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True once the child `pid` has ended, which it leaves unreaped; false while it runs. `failed`
// is set when it cannot be waited for at all.
bool child_has_ended(pid_t pid, bool& failed) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    failed = errno != EINTR;
    return false;
  }
  return info.si_pid == pid;
}

}  // namespace

bool wait_for_child(pid_t pid, int errors_fd, std::uint64_t cpu_seconds, std::string& errors,
                    int& status) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const auto deadline_for = [&](std::uint64_t seconds) {
    return started +
           2 * std::chrono::seconds(std::min<std::uint64_t>(seconds, kLongestDeadlineCounted)) +
           kDeadlineGrace;
  };
  Clock::time_point deadline = deadline_for(cpu_seconds);
  bool errors_open = true;
  // Readable once the child has ended, so that its end wakes the wait at once. Without it (a
  // kernel before 5.3, or valgrind, which knows no such call and says so), the wait naps a
  // millisecond at a time once the error channel is closed.
  const int ended_fd = RUNNING_ON_VALGRIND ? -1 : int(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    bool failed = false;
    if (child_has_ended(pid, failed)) break;
    if (failed) {
      if (ended_fd >= 0) close(ended_fd);
      return false;
    }
    // The deadline follows the CPU limit in force in the child: its soft limit (which sends
    // SIGXCPU, and can be raised no further than the hard one, which can only be lowered), and
    // the second after it. So a child asleep while it reads the header, under the short soft
    // limit of that phase, is not waited for as long as its hard limit would allow.
    rlimit cpu;
    if (prlimit(pid, RLIMIT_CPU, nullptr, &cpu) == 0 && cpu.rlim_max != RLIM_INFINITY)
      deadline = deadline_for(std::min(cpu.rlim_cur, cpu.rlim_max) + 1);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    // The error channel closes as the child ends, a moment before it can be reaped; from then on
    // the wait is for the child's end alone, or short naps where that cannot be waited for.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int timeout = int(std::min<std::int64_t>(left.count() + 1, kDeadlineCheckMilliseconds));
    pollfd watched[2] = {{ended_fd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
    const nfds_t count = errors_open ? 2 : 1;
    if (ended_fd >= 0) {
      if (poll(watched, count, timeout) > 0 && errors_open && watched[1].revents != 0)
        errors_open = read_errors(errors_fd, errors);
    } else if (errors_open) {
      if (poll(&watched[1], 1, timeout) > 0) errors_open = read_errors(errors_fd, errors);
    } else {
      poll(nullptr, 0, 1);
    }
  }
  if (ended_fd >= 0) close(ended_fd);
  if (errors_open) read_errors(errors_fd, errors);
  return reap_child(pid, status);
}
