// The memory that decoding processes share out: what they believe together never passes the
// pool, a decode alone waits for the others and holds them off, and a process that dies holding
// its place does not hold up the rest.
#include "tool/memory_share.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace {

constexpr std::uint64_t kPool = 1200;

// The share, and what the processes believe at any moment, in memory they all map.
struct Ledger {
  MemoryShare share;
  std::atomic<std::uint64_t> believed{0};
  std::atomic<std::uint64_t> most_believed{0};
  std::atomic<unsigned> alone_beside_others{0};
  std::atomic<unsigned> decoding{0};
};

bool never() { return false; }

Ledger* map_ledger(unsigned sharers) {
  void* memory =
      mmap(nullptr, sizeof(Ledger), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(memory, MAP_FAILED);
  Ledger* ledger = new (memory) Ledger;
  start_memory_share(ledger->share, kPool, sharers);
  return ledger;
}

// Notes `bytes` believed for a moment, and the most believed at once.
void believe_briefly(Ledger& ledger, std::uint64_t bytes, bool alone) {
  const unsigned others = ledger.decoding.fetch_add(1);
  if (alone && others != 0) ledger.alone_beside_others.fetch_add(1);
  const std::uint64_t now = ledger.believed.fetch_add(bytes) + bytes;
  std::uint64_t most = ledger.most_believed.load();
  while (now > most && !ledger.most_believed.compare_exchange_weak(most, now)) {
  }
  usleep(200);
  ledger.believed.fetch_sub(bytes);
  ledger.decoding.fetch_sub(1);
}

TEST(MemoryShare, DecodesSideBySideAndAloneNeverBelieveMoreThanThePool) {
  const struct {
    unsigned sharers;
    unsigned alone_every;  // every how many decodes of a process is one alone (0: never)
  } cases[] = {{1, 0}, {3, 0}, {4, 3}, {6, 1}};
  for (const auto& test : cases) {
    Ledger* ledger = map_ledger(test.sharers);
    std::vector<pid_t> sharers;
    for (unsigned seat = 0; seat < test.sharers; ++seat) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (unsigned decode = 1; decode <= 60; ++decode) {
          if (test.alone_every != 0 && decode % test.alone_every == 0) {
            const std::uint64_t bytes = begin_decode_alone(ledger->share, never);
            believe_briefly(*ledger, bytes, true);
            end_decode_alone(ledger->share);
          } else {
            const std::uint64_t bytes = begin_shared_decode(ledger->share, seat, never);
            if (bytes != kPool / test.sharers) _exit(2);
            believe_briefly(*ledger, bytes, false);
            end_shared_decode(ledger->share, seat);
          }
        }
        _exit(0);
      }
      ASSERT_GT(pid, 0);
      sharers.push_back(pid);
    }
    for (const pid_t pid : sharers) {
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test.sharers << " sharers";
    }
    EXPECT_LE(ledger->most_believed.load(), kPool) << test.sharers << " sharers";
    EXPECT_EQ(ledger->alone_beside_others.load(), 0u) << test.sharers << " sharers";
    munmap(ledger, sizeof(Ledger));
  }
}

TEST(MemoryShare, APlaceHeldByAProcessThatDiedIsFree) {
  // Reaped or not: the folder command reaps its jobs only once they have all ended.
  for (const bool reaped : {true, false})
  for (const bool died_alone : {false, true}) {
    Ledger* ledger = map_ledger(2);
    const pid_t holder = fork();
    if (holder == 0) {
      if (died_alone) {
        begin_decode_alone(ledger->share, never);
      } else {
        begin_shared_decode(ledger->share, 0, never);
      }
      pause();
      _exit(0);
    }
    ASSERT_GT(holder, 0);
    // Seen holding its place, then killed there.
    while ((died_alone ? ledger->share.alone.load() : ledger->share.decoding[0].load()) != holder)
      usleep(1000);
    kill(holder, SIGKILL);
    if (reaped) {
      waitpid(holder, nullptr, 0);
    } else {
      siginfo_t ended;
      waitid(P_PID, id_t(holder), &ended, WEXITED | WNOWAIT);
    }
    // Both kinds of decode go on: neither waits for ever for the dead process.
    EXPECT_EQ(begin_decode_alone(ledger->share, never), kPool)
        << "died alone: " << died_alone << ", reaped: " << reaped;
    end_decode_alone(ledger->share);
    EXPECT_EQ(begin_shared_decode(ledger->share, 1, never), kPool / 2);
    end_shared_decode(ledger->share, 1);
    if (!reaped) waitpid(holder, nullptr, 0);
    munmap(ledger, sizeof(Ledger));
  }
}

TEST(MemoryShare, AWaitEndsWhenTheProcessIsStopped) {
  Ledger* ledger = map_ledger(2);
  // Another decodes now: a decode alone waits, and gives up once stopped, holding nothing.
  ASSERT_EQ(begin_shared_decode(ledger->share, 0, never), kPool / 2);
  const pid_t waiter = fork();
  if (waiter == 0) {
    static int looks = 0;
    const std::uint64_t got = begin_decode_alone(ledger->share, [] { return ++looks > 20; });
    _exit(got == 0 && ledger->share.alone.load() == 0 ? 0 : 1);
  }
  ASSERT_GT(waiter, 0);
  int status = -1;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  end_shared_decode(ledger->share, 0);
  munmap(ledger, sizeof(Ledger));
}

}  // namespace
