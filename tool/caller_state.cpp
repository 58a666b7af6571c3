// The known state the tool starts from, whatever its caller left.
#include "tool/caller_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The signals whose default action the tool relies on: SIGCHLD lets the wait see the child end,
// SIGXCPU ends a child past its soft CPU limit, and the others end a process that faults.
constexpr int kSignalsLeftAtDefault[] = {SIGCHLD, SIGXCPU, SIGSEGV, SIGBUS, SIGILL,
                                         SIGFPE,  SIGABRT, SIGSYS,  SIGTRAP};
// A broken pipe and a file-size limit make the write fail, which the tool reports.
constexpr int kSignalsIgnored[] = {SIGPIPE, SIGXFSZ};

bool is_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

void set_action(int signal_number, void (*action)(int)) {
  struct sigaction wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.sa_handler = action;
  sigemptyset(&wanted.sa_mask);
  sigaction(signal_number, &wanted, nullptr);
}

}  // namespace

bool take_over_from_caller() {
  // In order, so that each open takes the lowest number, the one that is closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!is_closed(fd)) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  for (int signal_number : kSignalsLeftAtDefault) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
      set_action(signal_number, SIG_DFL);
  }
  for (int signal_number : kSignalsIgnored) set_action(signal_number, SIG_IGN);
  return true;
}
