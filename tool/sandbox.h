// The confined half of a run. Decoding, the gate, the threshold and the rendering run in a child
// process that may use memory, read its already-open input, write standard output and exit, and
// nothing else: a decoder that a file subverts can open, stat or map no other file, start no
// program, reach no network and lift no limit, and one that crashes, loops, sleeps or runs away
// with memory ends only the child.
#ifndef BILEVELIZE_SANDBOX_H
#define BILEVELIZE_SANDBOX_H

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tool/decode_context.h"

// Builds whose child can print a sanitizer's report on its error channel.
#if defined(__SANITIZE_ADDRESS__)
#define BILEVELIZE_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define BILEVELIZE_SANITIZER_REPORTS 1
#endif
#endif
#ifndef BILEVELIZE_SANITIZER_REPORTS
#define BILEVELIZE_SANITIZER_REPORTS 0
#endif

// The first page of the memory shared with the child: what the child says about its output.
// Written by the child, so believed only as far as hand_over_describes_output allows.
struct HandOver {
  std::uint32_t outcome;  // kHandOverRendered, kHandOverRefused, or anything else: no outcome
  std::uint32_t width, height, pitch;
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::int32_t threshold;    // of the rendered output, which the parent prints once it takes it
  std::uint32_t lines_lost;  // nonzero: a line the child printed could not be written
  std::uint32_t confinement_gaps;  // kGap* bits: steps of the confinement that failed
};
constexpr std::uint32_t kHandOverRendered = 0x52454e44;  // the output is complete
constexpr std::uint32_t kHandOverRefused = 0x52454655;  // the child printed why it refused the file
// The steps of the confinement that can fail without ending the child, each noted in the block.
constexpr std::uint32_t kGapCapabilities = 1;   // capset: capabilities were kept
constexpr std::uint32_t kGapNewPrivileges = 2;  // PR_SET_NO_NEW_PRIVS: privileges can be gained
constexpr std::uint32_t kGapFilter = 4;  // the seccomp filter was not installed (not counted under
                                         // valgrind, which goes without it on purpose)

// True when `block` describes a complete 1-bit output that the parent can take over from the
// `capacity` bytes after it: rendered; width and height from 1 to INT32_MAX; the pitch of a 1-bit
// row of that width, padded to 32 bits; pitch times height within `capacity`; resolutions a
// bitmap can hold (at most INT32_MAX dots per metre); and a threshold from -1 to 254. A pure
// check of the trust boundary.
bool hand_over_describes_output(const HandOver& block, std::uint64_t capacity);

// The 1-bit result of a confined run, handed over in memory shared with the child.
struct ConfinedResult {
  FIBITMAP* image = nullptr;  // black-and-white palette, the source's resolution; wraps `shared`
  int threshold = -1;         // the threshold it was rendered with, -1..254: its line is unprinted
  bool lines_lost = false;    // a line that the child printed could not be written
  // kGap* bits: the steps of its confinement that the child found failing. Set whenever a child
  // ran, whatever run_confined returns; a build with sanitizer reports also says so on standard
  // error. Told by the child, so a note only, never a check.
  std::uint32_t confinement_gaps = 0;
  void* shared = nullptr;  // the shared memory the child rendered into
  std::size_t shared_size = 0;
};

// The work the child does: decodes `input` (called `path` in messages) in `context`, which holds
// the child's limits, its stop for a looping decoder, the memory measured before the limits, and
// its output: context.make_output gives a bitmap in the memory shared with the parent (at most
// one, owned by the sandbox). Returns the threshold (-1..254) when that bitmap is complete, without
// printing it; nothing after printing why the file was refused. threshold_into_output
// (tool/decode_and_render.h) is the tool's.
using ConfinedWork = std::optional<int> (*)(const char* path, std::FILE* input,
                                            const DecodeContext& context);

// Opens `path` (without blocking; anything but a regular file is not found) and runs `work` on it
// in a child process under the filter and the limits. Before any byte is parsed the child keeps
// only its input (on descriptor 3), standard input on /dev/null, standard output and its error
// channel; its environment is emptied, it cannot dump core, its hard CPU and address-space limits
// are set, and it gives up every capability. It dies with the parent. The parent waits with a
// deadline (twice the child's hard CPU limit, plus 2 s), kills a child past it, and keeps the
// first 256 KiB of its standard error, which it shows on its own only in a sanitizer build, and
// there only when it is a sanitizer's report about the project's code (sanitizer_report_is_own).
// True when the child completed its output and ended cleanly: `result` then holds it and its
// threshold, whose line nothing has printed yet (the caller prints it, so that a child that dies
// after choosing it never leaves a threshold line behind), and the caller releases it with
// release_confined_result. False when the file cannot be opened or the child refused it (either way
// the line saying why has been printed), or when the child ended in any other way (a signal, the
// filter, a limit, the deadline, an unexpected exit, a hand-over block that does not add up): the
// file is then taken for damaged and this prints "File \"<path>\" not found.". Where the kernel
// refuses the filter, the child runs with everything else. The child noted for the signal handler
// (tool/interruption.h) is this one while it runs.
bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result);

// For tests: `probe`, when not nullptr, runs in each later child right before its filter is
// installed, once every other step of its confinement has been taken (descriptors, environment,
// signal mask, core dumps, limits, capabilities), so that it can report on standard output what
// the child holds; it may still open files. The tool sets none.
void set_confinement_probe(void (*probe)());

// Releases what run_confined handed over; safe on an empty result.
void release_confined_result(ConfinedResult& result);

#if BILEVELIZE_SANITIZER_REPORTS
// True when `report`, what a child printed on its error channel, is a sanitizer's report of a fault
// in the project's own code, by the rule of scripts/fault_place.awk: the innermost stack frame of
// the bad access, past the C, C++, sanitizer, fuzzer and loader runtimes, in the project's code
// or in a library decides; a bad access of the project's code with a library further up the
// stack is the library's unless the memory is the project's own; a jump to an address that holds
// no code, or no such frame at all, is no one's known fault. `program`, the executable the child
// ran (a frame of it without a source line is the project's code: the child cannot symbolize).
bool sanitizer_report_is_own(const std::string& report, const std::string& program);
#endif

#endif  // BILEVELIZE_SANDBOX_H
