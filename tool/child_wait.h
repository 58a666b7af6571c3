// The parent's wait for the decoding child: its error channel read meanwhile, its deadline kept.
#ifndef BILEVELIZE_TOOL_CHILD_WAIT_H
#define BILEVELIZE_TOOL_CHILD_WAIT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

// Waits for the child `pid` to end, reading its error channel `errors_fd` (non-blocking) meanwhile
// into `errors`, up to its first 256 KiB (the rest is dropped), and kills it once it runs past its
// deadline: twice the CPU limit in force in it (its soft limit plus the second to the hard one; at
// first `cpu_seconds`, the most it can be given), plus 2 s. A child asleep, or stopped, uses no CPU
// time; the parent's clock counts it. The signal handler forgets the child (note_decoding_child)
// before it is reaped. True, with its wait `status`, once it was reaped; false when it cannot be
// waited for.
bool wait_for_child(pid_t pid, int errors_fd, std::uint64_t cpu_seconds, std::string& errors,
                    int& status);

#endif  // BILEVELIZE_TOOL_CHILD_WAIT_H
