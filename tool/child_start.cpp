// The decoding child from fork to exit: confined, limited, then its work and its hand-over.
#include "tool/child_start.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tool/checked_io.h"
#include "tool/child_filter.h"
#include "tool/child_heap.h"
#include "tool/decode_and_render.h"
#include "tool/decode_limits.h"
#include "tool/hand_over.h"
#include "tool/interruption.h"
#include "tool/size_limits.h"

// Valgrind cannot run a filtered process (it does not know the call that installs a filter), so
// under valgrind the child goes without one, as on a kernel that refuses filters, and with limits
// fitted to valgrind's pace.
#include "tool/under_valgrind.h"

// Present only when a sanitizer runtime is linked in: readies it for a process that can no longer
// open files (it reads its memory map now, and reports without symbols later).
extern "C" void __sanitizer_sandbox_on_notify(void* arguments) __attribute__((weak));

// What a test runs in the child before its filter (set_confinement_probe); the tool sets none.
static void (*confinement_probe)() = nullptr;

namespace {

// The child's descriptors: standard input on /dev/null, standard output, its error channel, and
// the input here: where the filter expects them.
constexpr int kErrorChannelFd = kChildErrorChannelFd;
constexpr int kInputFd = kChildInputFd;
// Where the parent's descriptors go first in the child, above every standard one.
constexpr int kFirstFreeFd = 10;
// Descriptors closed one by one where close_range is missing: at most this many.
constexpr long kMostDescriptorsClosed = 1L << 20;

// The memory shared with the parent as the child sees it: the hand-over block on the first page,
// then room for the bits of the output.
struct SharedOutput {
  HandOver* hand_over = nullptr;
  std::uint8_t* bits = nullptr;
  std::size_t capacity = 0;
  FIBITMAP* output = nullptr;  // made by make_shared_output, at most once
  FIBITMAP* kept_source = nullptr;  // kept by keep_source_in_heap instead
};

// The context's make_output in the child: a 1-bit bitmap of `width` x `height` over the bits of
// the SharedOutput `room`. nullptr when it does not fit, or once one was made.
FIBITMAP* make_shared_output(void* room, unsigned width, unsigned height) {
  SharedOutput& shared = *static_cast<SharedOutput*>(room);
  if (shared.output != nullptr || width == 0 || height == 0 || width > INT32_MAX ||
      height > INT32_MAX) {
    return nullptr;
  }
  const std::uint64_t pitch = bitmap_pitch(width, 1);
  if (pitch * height > shared.capacity) return nullptr;
  shared.output = FreeImage_ConvertFromRawBitsEx(FALSE, shared.bits, FIT_BITMAP, int(width),
                                                 int(height), int(pitch), 1, 0, 0, 0);
  return shared.output;
}

// The context's keep_source in the child: keeps `source` for the parent to threshold when every
// row of it lies in the child heap, which the parent still has once this child has ended.
bool keep_source_in_heap(void* room, FIBITMAP* source) {
  SharedOutput& shared = *static_cast<SharedOutput*>(room);
  const ChildHeap heap = child_heap();
  const std::uint8_t* bits = FreeImage_GetBits(source);
  const std::uint8_t* start = static_cast<const std::uint8_t*>(heap.base);
  if (heap.base == nullptr || bits == nullptr || bits < start || shared.output != nullptr ||
      std::uint64_t(FreeImage_GetPitch(source)) * FreeImage_GetHeight(source) >
          heap.size - std::size_t(bits - start)) {
    return false;
  }
  shared.kept_source = source;
  return true;
}

[[noreturn]] void end_child() {
  std::fflush(stdout);
  _exit(kChildEnded);
}

// The checked stream's answer to a decoder that loops at the end of the file or without progress:
// the child ends at once without an outcome, which the parent reports as a damaged file.
[[noreturn]] void stop_looping_decoder() {
  std::fflush(stdout);
  _exit(kChildStoppedLoopingDecoder);
}

// Closes every descriptor from `first` on.
void close_descriptors_from(int first) {
  if (close_range(unsigned(first), ~0u, 0) == 0) return;
  const long most = std::min(sysconf(_SC_OPEN_MAX), kMostDescriptorsClosed);
  for (int fd = first; fd < most; ++fd) close(fd);
}

// Leaves the child only its input (on kInputFd, returned as a stream), standard input on
// /dev/null, standard output, and `errors_fd` as standard error. nullptr on failure.
std::FILE* keep_only_needed_descriptors(std::FILE* input, int errors_fd) {
  // Both first go above the standard descriptors, which either may be.
  const int input_copy = fcntl(fileno(input), F_DUPFD, kFirstFreeFd);
  const int errors_copy = fcntl(errors_fd, F_DUPFD, kFirstFreeFd);
  const int nothing = open("/dev/null", O_RDONLY);
  if (input_copy < 0 || errors_copy < 0 || nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
      dup2(errors_copy, kErrorChannelFd) < 0 || dup2(input_copy, kInputFd) < 0) {
    return nullptr;
  }
  close_descriptors_from(kInputFd + 1);
  // The parent's stream is left as it is: its descriptor is gone, and closing it would close
  // whatever now has that number.
  return fdopen(kInputFd, "rb");
}

// Empties the environment, as the process sees it and as others see it in /proc.
void empty_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    std::memset(*entry, 0, std::strlen(*entry));
  clearenv();
}

// Gives up every capability, so that no hard limit can be raised even by root, and the right to
// gain privileges again. Returns the kGap* bits of the steps that failed.
std::uint32_t drop_privileges() {
  __user_cap_header_struct header;
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3];
  std::memset(none, 0, sizeof none);
  std::uint32_t gaps = 0;
  if (syscall(SYS_capset, &header, none) != 0) gaps |= kGapCapabilities;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) gaps |= kGapNewPrivileges;
  return gaps;
}

// A resolution that a bitmap cannot hold (FreeImage keeps it signed) is unknown.
std::uint32_t resolution_to_hand_over(unsigned dots_per_meter) {
  return dots_per_meter <= INT32_MAX ? dots_per_meter : 0;
}

}  // namespace

[[noreturn]] void run_child(const char* path, std::FILE* input, ConfinedWork work, void* shared,
                            std::size_t shared_size, int errors_fd, pid_t parent,
                            std::uint64_t memory, const HugePageRoom& huge_pages) {
  // The child dies with the parent, and does not outlive one that is gone already.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kChildOutlivedParent);
  // Whatever the caller blocked, the signals of a limit or a fault reach the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent's clean-up on SIGINT, SIGTERM and SIGHUP is not the child's.
  for (int signal_number : kEndingSignals) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      signal(signal_number, SIG_DFL);
  }
  // No core dump: the shared output alone may be gigabytes (it is also marked not to be dumped).
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Its large blocks on the pages that the parent keeps for its children, mapped in one call.
  use_child_heap();
  // Whatever a library or a sanitizer writes on standard error goes to the parent, which shows
  // only sanitizer reports about the project's own code.
  input = keep_only_needed_descriptors(input, errors_fd);
  if (input == nullptr) _exit(kChildLostItsDescriptors);
  empty_environment();
  if (__sanitizer_sandbox_on_notify != nullptr) __sanitizer_sandbox_on_notify(nullptr);
  // Each diagnostic reaches the output as soon as it is raised, even if the child dies later.
  // (A buffer of its own, too: stdio would otherwise look at the stream's file first.)
  static char line_buffer[BUFSIZ];
  std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
  SharedOutput output;
  output.hand_over = static_cast<HandOver*>(shared);
  output.bits = static_cast<std::uint8_t*>(shared) + hand_over_bytes();
  output.capacity = shared_size - hand_over_bytes();
  DecodeContext context;
  context.stop_looping_decoder = stop_looping_decoder;
  context.visits_without_progress_allowed = kVisitsWithoutProgressAllowed;
  context.make_output = make_shared_output;
  context.keep_source = keep_source_in_heap;
  context.output_room = &output;
  // The memory the loader may count on, measured before the limits lower it.
  context.memory_available = memory;
  // A bitmap that comes from the child heap is on its pages already; only one that the C library
  // gives may go on huge pages.
  context.huge_pages = child_heap().base == nullptr ? &huge_pages : nullptr;
  struct stat input_status;
  const DecodeLimits limits = enable_decode_limits(
      descriptor_status(kInputFd, input_status) ? input_status.st_size : 0, memory,
      RUNNING_ON_VALGRIND);
  context.limits = &limits;
  HandOver& hand_over = *output.hand_over;
  std::uint32_t gaps = drop_privileges();
  if (confinement_probe != nullptr) confinement_probe();
  // Without a filter, the rest of the confinement and the limits remain.
  if (!RUNNING_ON_VALGRIND && !install_child_filter()) gaps |= kGapFilter;
  hand_over.confinement_gaps = gaps;

  const std::optional<int> threshold = work(path, input, context);
  const bool completed = threshold.has_value();
  const bool kept = completed && *threshold == kThresholdLeftToParent &&
                    output.kept_source != nullptr && output.output == nullptr;
  const bool rendered = completed && !kept && output.output != nullptr;
  // Every line has been written (or has failed) by now: stdout is line-buffered.
  hand_over.lines_lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  // What the parent takes over: the rendered output, or the source kept in the child heap.
  if (FIBITMAP* described = rendered ? output.output : kept ? output.kept_source : nullptr) {
    hand_over.width = FreeImage_GetWidth(described);
    hand_over.height = FreeImage_GetHeight(described);
    hand_over.pitch = FreeImage_GetPitch(described);
    hand_over.dots_per_meter_x = resolution_to_hand_over(FreeImage_GetDotsPerMeterX(described));
    hand_over.dots_per_meter_y = resolution_to_hand_over(FreeImage_GetDotsPerMeterY(described));
  }
  if (rendered) hand_over.threshold = *threshold;
  if (kept) {
    hand_over.source_offset = std::uint64_t(FreeImage_GetBits(output.kept_source) -
                                            static_cast<std::uint8_t*>(child_heap().base));
    hand_over.outcome = kHandOverDecoded;
  } else if (rendered || !completed) {
    // Work that claims an output it never made leaves no outcome: the parent cannot trust it.
    hand_over.outcome = rendered ? kHandOverRendered : kHandOverRefused;
  }
  if (output.output != nullptr) FreeImage_Unload(output.output);
  end_child();
}

void set_confinement_probe(void (*probe)()) { confinement_probe = probe; }
