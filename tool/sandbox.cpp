// The decoding child: started with fork, confined by a seccomp filter (tool/child_filter.h),
// limited in memory and CPU time, and handing its 1-bit result to the parent through shared
// memory.
#include "tool/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#if BILEVELIZE_SANITIZER_REPORTS
#include <regex>
#include <sstream>
#endif

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/child_filter.h"
#include "tool/decode_limits.h"
#include "tool/huge_pages.h"
#include "tool/interruption.h"
#include "tool/loader.h"
#include "tool/size_limits.h"

// Valgrind cannot run a filtered process (it does not know the call that installs a filter), so
// under valgrind the child goes without one, as on a kernel that refuses filters, and with limits
// fitted to valgrind's pace.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

// Present only when a sanitizer runtime is linked in: readies it for a process that can no longer
// open files (it reads its memory map now, and reports without symbols later).
extern "C" void __sanitizer_sandbox_on_notify(void* arguments) __attribute__((weak));

namespace {

// The child's descriptors: standard input on /dev/null, standard output, its error channel, and
// the input here: where the filter expects them.
constexpr int kErrorChannelFd = kChildErrorChannelFd;
constexpr int kInputFd = kChildInputFd;
// Where the parent's descriptors go first in the child, above every standard one.
constexpr int kFirstFreeFd = 10;
// Descriptors closed one by one where close_range is missing: at most this many.
constexpr long kMostDescriptorsClosed = 1L << 20;

// How the child exits when it ends without an outcome in the hand-over block (or with one: 0).
constexpr int kChildEnded = 0;
constexpr int kChildStoppedLoopingDecoder = 3;
constexpr int kChildLostItsDescriptors = 4;
constexpr int kChildOutlivedParent = 5;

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

// The output can take at most an eighth of what the process can still have: the source needs
// eight times as much. Only the pages the child touches ever take memory.
constexpr std::uint64_t kLargestSharedOutput = std::uint64_t(1) << 40;

// The memory shared with the parent as the child sees it: the hand-over block on the first page,
// then room for the bits of the output.
struct SharedOutput {
  HandOver* hand_over = nullptr;
  std::uint8_t* bits = nullptr;
  std::size_t capacity = 0;
  FIBITMAP* output = nullptr;  // made by make_shared_output, at most once
};

// The size of the hand-over block: one page, so that the bits start on the next one.
std::size_t hand_over_bytes() {
  static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));  // never fails on Linux
  return page;
}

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

// What a test runs in the child before its filter (set_confinement_probe); the tool sets none.
void (*confinement_probe)() = nullptr;

// A resolution that a bitmap cannot hold (FreeImage keeps it signed) is unknown.
std::uint32_t resolution_to_hand_over(unsigned dots_per_meter) {
  return dots_per_meter <= INT32_MAX ? dots_per_meter : 0;
}

// `memory`: what memory_available says in the parent at the fork, which is what it would say here.
[[noreturn]] void run_child(const char* path, std::FILE* input, ConfinedWork work, void* shared,
                            std::size_t shared_size, int errors_fd, pid_t parent,
                            std::uint64_t memory) {
  // The child dies with the parent, and does not outlive one that is gone already.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kChildOutlivedParent);
  // Whatever the caller blocked, the signals of a limit or a fault reach the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent's clean-up on SIGINT, SIGTERM and SIGHUP is not the child's.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      signal(signal_number, SIG_DFL);
  }
  // No core dump: the shared output alone may be gigabytes (it is also marked not to be dumped).
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Ordinary pages for the decoder's memory, whatever the host does with freed 2 MiB blocks.
  keep_off_huge_pages();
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
  context.output_room = &output;
  // The memory the loader may count on, measured before the limits lower it.
  context.memory_available = memory;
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
  const bool rendered = completed && output.output != nullptr;
  // Every line has been written (or has failed) by now: stdout is line-buffered.
  hand_over.lines_lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (rendered) {
    hand_over.threshold = *threshold;
    hand_over.width = FreeImage_GetWidth(output.output);
    hand_over.height = FreeImage_GetHeight(output.output);
    hand_over.pitch = FreeImage_GetPitch(output.output);
    hand_over.dots_per_meter_x = resolution_to_hand_over(FreeImage_GetDotsPerMeterX(output.output));
    hand_over.dots_per_meter_y = resolution_to_hand_over(FreeImage_GetDotsPerMeterY(output.output));
  }
  // Work that claims an output it never made leaves no outcome: the parent cannot trust it.
  if (rendered || !completed) hand_over.outcome = rendered ? kHandOverRendered : kHandOverRefused;
  if (output.output != nullptr) FreeImage_Unload(output.output);
  end_child();
}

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

// Waits for the child `pid` to end, reading its error channel `errors_fd` meanwhile, and kills it
// once it runs past its deadline: twice the CPU limit in force in it (its soft limit plus the
// second to the hard one; at first `cpu_seconds`, the most it can be given), plus kDeadlineGrace.
// A child asleep, or stopped, uses no CPU time; the parent's clock counts it. True, with its
// `status`, once it was reaped.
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
  for (;;) {
    bool failed = false;
    if (child_has_ended(pid, failed)) break;
    if (failed) return false;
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
    // The error channel closes when the child ends; from then on, short naps until it is reaped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd channel{errors_fd, POLLIN, 0};
    const int timeout = int(std::min<std::int64_t>(left.count() + 1, kDeadlineCheckMilliseconds));
    if (errors_open) {
      if (poll(&channel, 1, timeout) > 0) errors_open = read_errors(errors_fd, errors);
    } else {
      poll(nullptr, 0, 1);
    }
  }
  if (errors_open) read_errors(errors_fd, errors);
  return reap_child(pid, status);
}

// Takes over the child's output, which the hand-over block says is complete.
bool take_output(const HandOver& hand_over, void* shared, std::size_t shared_size,
                 ConfinedResult& result) {
  BYTE* bits = static_cast<BYTE*>(shared) + hand_over_bytes();
  FIBITMAP* image =
      FreeImage_ConvertFromRawBitsEx(FALSE, bits, FIT_BITMAP, int(hand_over.width),
                                     int(hand_over.height), int(hand_over.pitch), 1, 0, 0, 0);
  if (image == nullptr) return false;
  set_black_and_white_palette(image);
  FreeImage_SetDotsPerMeterX(image, hand_over.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(image, hand_over.dots_per_meter_y);
  result.image = image;
  result.threshold = hand_over.threshold;
  result.lines_lost = hand_over.lines_lost != 0;
  result.shared = shared;
  result.shared_size = shared_size;
  return true;
}

}  // namespace

#if BILEVELIZE_SANITIZER_REPORTS
namespace {

// The kind of one stack frame of a report: the project's code, a library, or a runtime (C, C++,
// sanitizer, fuzzer, dynamic loader), whose frames only carry out a call. The child cannot start
// a symbolizer, so a frame of `program` without a source line is the project's too, unless it is
// one of the runtime's entries that some toolchains link into the program.
enum class FrameKind { kOwn, kLibrary, kRuntime };
FrameKind kind_of_frame(const std::string& frame, const std::string& program) {
  static const std::regex own_source(
      "[/ (](tool|binarisation|fuzz|tests)/[^ ():]+\\.(cpp|h):[0-9]+");
  static const std::regex shared_object("\\.so[.0-9]*(\\+0x[0-9a-f]+)?\\)");
  static const std::regex runtime_object(
      "libc\\.so|libstdc\\+\\+|libgcc_s|libm\\.so|ld-linux|libclang_rt|libasan|libubsan");
  static const std::regex runtime_entry(
      " in _*(interceptor_|asan_|sanitizer_|ubsan_|lsan_|fuzzer::)");
  if (std::regex_search(frame, own_source)) return FrameKind::kOwn;
  if (std::regex_search(frame, shared_object)) {
    return std::regex_search(frame, runtime_object) ? FrameKind::kRuntime : FrameKind::kLibrary;
  }
  if (!program.empty() && frame.find("(" + program + "+0x") != std::string::npos &&
      !std::regex_search(frame, runtime_entry)) {
    return FrameKind::kOwn;
  }
  return FrameKind::kRuntime;
}

// This process's executable, which the child shares.
std::string program_path() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, std::size_t(length)) : std::string();
}

// Says on standard error which steps of its confinement the child found failing (kGap* bits): a
// build that shows sanitizer reports is one where a developer looks.
void note_confinement_gaps(std::uint32_t gaps) {
  if (gaps & kGapCapabilities)
    std::fputs("bilevelize: the decoding child kept capabilities\n", stderr);
  if (gaps & kGapNewPrivileges)
    std::fputs("bilevelize: the decoding child could still gain privileges\n", stderr);
  if (gaps & kGapFilter)
    std::fputs("bilevelize: the decoding child ran without its filter\n", stderr);
}

}  // namespace

bool sanitizer_report_is_own(const std::string& report, const std::string& program) {
  static const std::regex start("ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:");
  static const std::regex wild_jump("SEGV on unknown address (0x[0-9a-f]+) \\(pc (0x[0-9a-f]+)");
  static const std::regex frame_line("^ *#[0-9]+ ");
  enum class Section { kNone, kAccess, kOwner, kSkip } section = Section::kNone;
  bool wild = false, library_above = false;
  std::optional<FrameKind> access, owner;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (section == Section::kNone) {
      if (!std::regex_search(line, start)) continue;
      section = Section::kAccess;
      wild = std::regex_search(line, match, wild_jump) && match[1] == match[2];
      // UBSan checks only instrumented code, names where it found the fault and may print no
      // stack: that place is the innermost frame.
      if (line.find("runtime error:") != std::string::npos &&
          kind_of_frame(line, program) == FrameKind::kOwn) {
        access = FrameKind::kOwn;
      }
    } else if (std::regex_search(line, frame_line)) {
      const FrameKind kind = kind_of_frame(line, program);
      if (kind == FrameKind::kRuntime || section == Section::kSkip) continue;
      if (section == Section::kAccess) {
        if (!access) {
          access = kind;
        } else if (kind == FrameKind::kLibrary) {
          library_above = true;
        }
      } else if (section == Section::kOwner && !owner) {
        owner = kind;
      }
    } else if (line.find("allocated by thread") != std::string::npos) {
      section = Section::kOwner;
    } else if (line.find("freed by thread") != std::string::npos) {
      section = Section::kSkip;
    }
  }
  if (wild || !access || *access == FrameKind::kLibrary) return false;
  return !(library_above && owner != FrameKind::kOwn);
}
#endif

bool hand_over_describes_output(const HandOver& block, std::uint64_t capacity) {
  return block.outcome == kHandOverRendered && block.width != 0 && block.height != 0 &&
         block.width <= INT32_MAX && block.height <= INT32_MAX &&
         block.pitch == bitmap_pitch(block.width, 1) &&
         std::uint64_t(block.pitch) * block.height <= capacity &&
         block.dots_per_meter_x <= INT32_MAX && block.dots_per_meter_y <= INT32_MAX &&
         block.threshold >= -1 && block.threshold <= 254;
}

bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result) {
  std::FILE* input = open_input_file(path);
  struct stat input_status;
  if (input == nullptr || !descriptor_status(fileno(input), input_status)) {
    if (input != nullptr) std::fclose(input);
    print_not_found(path);
    return false;
  }
  const std::uint64_t output_room = std::min(memory_available() / 8, kLargestSharedOutput);
  const std::size_t page = hand_over_bytes();
  const std::size_t shared_size = page + (output_room + page - 1) / page * page;
  void* shared = mmap(nullptr, shared_size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  int errors[2] = {-1, -1};
  if (shared == MAP_FAILED || pipe2(errors, O_CLOEXEC) != 0) {
    if (shared != MAP_FAILED) munmap(shared, shared_size);
    std::fclose(input);
    print_too_large(path);
    return false;
  }
  // Neither process dumps the output, which may be gigabytes.
  madvise(shared, shared_size, MADV_DONTDUMP);
  // The child's figure, measured here with the output mapped: the same address space, and the
  // same /proc and /sys, which the child would read at the cost of faulting in all the code that
  // reads them afresh.
  const std::uint64_t memory_for_child = memory_available();
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    run_child(path, input, work, shared, shared_size, errors[1], parent, memory_for_child);
  if (pid > 0) note_decoding_child(pid);
  std::fclose(input);
  close(errors[1]);
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  std::string child_errors;
  int status = 0;
  const bool ended =
      pid > 0 && wait_for_child(pid, errors[0],
                                most_decode_cpu_seconds(std::uint64_t(input_status.st_size),
                                                        RUNNING_ON_VALGRIND),
                                child_errors, status);
  note_decoding_child(0);  // reaped, or never started
  close(errors[0]);
#if BILEVELIZE_SANITIZER_REPORTS
  // A sanitizer's report about the project's own code is a fault to fix; one about the image
  // library is part of the fault that the child contained. Nothing else of the channel is shown.
  if (sanitizer_report_is_own(child_errors, program_path()))
    std::fputs(child_errors.c_str(), stderr);
#endif

  const bool exited = ended && WIFEXITED(status) && WEXITSTATUS(status) == kChildEnded;
  // The child is gone: the block no longer changes, and is judged as a copy.
  const HandOver hand_over = *static_cast<const HandOver*>(shared);
  result.confinement_gaps = hand_over.confinement_gaps;
#if BILEVELIZE_SANITIZER_REPORTS
  note_confinement_gaps(hand_over.confinement_gaps);
#endif
  if (exited && hand_over_describes_output(hand_over, shared_size - hand_over_bytes()) &&
      take_output(hand_over, shared, shared_size, result)) {
    return true;
  }
  munmap(shared, shared_size);
  if (!(exited && hand_over.outcome == kHandOverRefused)) print_not_found(path);
  return false;
}

void set_confinement_probe(void (*probe)()) { confinement_probe = probe; }

void release_confined_result(ConfinedResult& result) {
  if (result.image != nullptr) FreeImage_Unload(result.image);
  if (result.shared != nullptr) munmap(result.shared, result.shared_size);
  result = ConfinedResult();
}
