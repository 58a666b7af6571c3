// The memory that processes decoding side by side share out. The ledger is a few atomics in
// shared memory, waited on by polling: a wait lasts at most one decode, and a process that died
// holding a place is found gone instead of being waited for.
#include "tool/memory_share.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// How long a waiting process sleeps between two looks at the ledger.
constexpr long kPollNanoseconds = 2'000'000;

void pause_briefly() {
  const timespec pause{0, kPollNanoseconds};
  nanosleep(&pause, nullptr);
}

// True when the process `pid` has ended but is not yet reaped: its state in /proc is Z (zombie)
// or X (dead). Its parent reaps it only once every job has ended, so a job that died holding a
// place stays signallable until then.
bool ended_unreaped(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t length = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (length <= 0) return false;
  stat[length] = '\0';
  // The state follows the command's closing parenthesis, which the command itself may hold.
  const char* close_paren = std::strrchr(stat, ')');
  return close_paren != nullptr && close_paren[1] == ' ' &&
         (close_paren[2] == 'Z' || close_paren[2] == 'X');
}

// True when `pid` names a process that still runs (or one this process may not signal).
bool runs(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) && !ended_unreaped(pid);
}

// The pid in `place` when its process still runs; a place whose process is gone is emptied.
pid_t holder(std::atomic<pid_t>& place) {
  pid_t pid = place.load();
  if (pid != 0 && !runs(pid) && place.compare_exchange_strong(pid, 0)) return 0;
  return place.load();
}

}  // namespace

void start_memory_share(MemoryShare& share, std::uint64_t pool, unsigned sharers) {
  share.pool = pool;
  share.sharers = sharers < 1 ? 1 : sharers > kMostSharers ? kMostSharers : sharers;
  share.alone.store(0);
  for (auto& seat : share.decoding) seat.store(0);
}

std::uint64_t begin_shared_decode(MemoryShare& share, unsigned seat, bool (*stopped)()) {
  const pid_t self = getpid();
  for (;;) {
    if (stopped()) return 0;
    if (holder(share.alone) == 0) {
      share.decoding[seat].store(self);
      // Seated, then checked again: a process that asked to decode alone meanwhile sees the
      // seat taken, or this one sees its ask (both stores come before both loads).
      if (holder(share.alone) == 0) return share.pool / share.sharers;
      share.decoding[seat].store(0);
    }
    pause_briefly();
  }
}

std::uint64_t begin_decode_alone(MemoryShare& share, bool (*stopped)()) {
  const pid_t self = getpid();
  for (;;) {
    if (stopped()) return 0;
    pid_t none = 0;
    if (holder(share.alone) == 0 && share.alone.compare_exchange_strong(none, self)) break;
    pause_briefly();
  }
  for (;;) {
    bool others = false;
    for (unsigned seat = 0; seat < share.sharers; ++seat) {
      const pid_t pid = holder(share.decoding[seat]);
      others = others || (pid != 0 && pid != self);
    }
    if (!others) return share.pool;
    if (stopped()) {
      share.alone.store(0);
      return 0;
    }
    pause_briefly();
  }
}

void end_shared_decode(MemoryShare& share, unsigned seat) { share.decoding[seat].store(0); }

void end_decode_alone(MemoryShare& share) {
  pid_t self = getpid();
  share.alone.compare_exchange_strong(self, 0);
}
