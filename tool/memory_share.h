// The memory that processes decoding side by side share out: each decode believes an equal share
// of the pool, or, where an image does not fit its share, the whole pool once no other decode
// runs, so that what the decodes believe together never passes the pool.
#ifndef BILEVELIZE_TOOL_MEMORY_SHARE_H
#define BILEVELIZE_TOOL_MEMORY_SHARE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// The most processes that share one pool.
constexpr unsigned kMostSharers = 1024;

// The ledger, in memory that the sharing processes map shared (MAP_SHARED, made before they
// fork). Each process has a seat, from 0 below `sharers`; a seat holds the pid of its process
// while it decodes. A process that dies in a decode leaves its pid there, which the others then
// find gone (kill(pid, 0)) and count as free.
struct MemoryShare {
  std::uint64_t pool = 0;       // the bytes that every decode together may believe
  unsigned sharers = 1;         // the processes that share it
  std::atomic<pid_t> alone{0};  // the process that decodes, or waits to decode, alone
  std::atomic<pid_t> decoding[kMostSharers];
};

// Readies `share`, in shared memory, for `sharers` processes (1 to kMostSharers) and a pool of
// `pool` bytes.
void start_memory_share(MemoryShare& share, std::uint64_t pool, unsigned sharers);

// Takes the seat `seat` for a decode, waiting while another process decodes alone; returns the
// bytes the decode may believe, pool / sharers. 0 when `stopped` turned true while it waited,
// the seat then not taken.
std::uint64_t begin_shared_decode(MemoryShare& share, unsigned seat, bool (*stopped)());

// Takes the pool alone for a decode: waits until no other process decodes alone and then until
// no other seat decodes, new shared decodes waiting meanwhile; returns the pool. 0 when `stopped`
// turned true while it waited, nothing taken.
std::uint64_t begin_decode_alone(MemoryShare& share, bool (*stopped)());

// Gives back what begin_shared_decode (the seat) or begin_decode_alone took; nothing when this
// process holds nothing there.
void end_shared_decode(MemoryShare& share, unsigned seat);
void end_decode_alone(MemoryShare& share);

#endif  // BILEVELIZE_TOOL_MEMORY_SHARE_H
