// The decoding child: started with fork, confined by a seccomp filter, limited in memory and CPU
// time, and handing its 1-bit result to the parent through shared memory.
#include "tool/sandbox.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/decode_limits.h"
#include "tool/huge_pages.h"
#include "tool/size_limits.h"
#include "tool/tool.h"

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

// The first page of the shared memory: what the child tells the parent about its output.
struct HandOver {
  std::uint32_t outcome;
  std::uint32_t width, height, pitch;
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
};
constexpr std::size_t kHandOverBytes = 4096;  // the bits start on the next page
constexpr std::uint32_t kRendered = 0x52454e44;
constexpr std::uint32_t kRefused = 0x52454655;

// The output can take at most an eighth of what the process can still have: the source needs
// eight times as much. Only the pages the child touches ever take memory.
constexpr std::uint64_t kLargestSharedOutput = std::uint64_t(1) << 40;

// A decoder that visits the end of the file, or makes no progress, this many times in a row without
// getting a byte is looping there.
constexpr unsigned kVisitsWithoutProgressAllowed = 1000;

// What the child needs to know about the shared memory (set in the child only).
struct ChildState {
  HandOver* hand_over = nullptr;
  std::uint8_t* bits = nullptr;
  std::size_t capacity = 0;
  FIBITMAP* output = nullptr;
} child;

std::uint32_t one_bit_pitch(std::uint32_t width) { return (width + 31) / 32 * 4; }

[[noreturn]] void end_child() {
  std::fflush(stdout);
  _exit(0);
}

// The checked stream's answer to a decoder that loops at the end of the file or without progress:
// the child ends at once without an outcome, which the parent reports as a damaged file.
[[noreturn]] void stop_looping_decoder() {
  std::fflush(stdout);
  _exit(3);
}

// A condition on argument `argument` of a call: equal to `value` once masked by `mask`.
scmp_arg_cmp argument_is(unsigned argument, scmp_datum_t value,
                         scmp_datum_t mask = ~scmp_datum_t(0)) {
  scmp_arg_cmp condition;
  condition.arg = argument;
  condition.op = SCMP_CMP_MASKED_EQ;
  condition.datum_a = mask;
  condition.datum_b = value;
  return condition;
}

bool allow(scmp_filter_ctx filter, int call) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

bool allow(scmp_filter_ctx filter, int call, scmp_arg_cmp condition) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition) == 0;
}

bool refuse(scmp_filter_ctx filter, int call, int error) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(std::uint32_t(error)), call, 0) == 0;
}

// Everything else kills the process. Opening files and starting processes fail with an error
// instead, so that the sanitizer runtimes, which try both when they report, still report.
bool install_filter(int input_fd) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return false;
  const scmp_arg_cmp on_input = argument_is(0, scmp_datum_t(input_fd));
  const scmp_arg_cmp not_executable = argument_is(2, 0, PROT_EXEC);
  bool built =
      allow(filter, SCMP_SYS(read), on_input) && allow(filter, SCMP_SYS(pread64), on_input) &&
      allow(filter, SCMP_SYS(lseek), on_input) &&
      allow(filter, SCMP_SYS(fstat), on_input) && allow(filter, SCMP_SYS(newfstatat), on_input) &&
      allow(filter, SCMP_SYS(write), argument_is(0, 1)) &&
      allow(filter, SCMP_SYS(write), argument_is(0, 2)) &&
      allow(filter, SCMP_SYS(mmap), not_executable) &&
      allow(filter, SCMP_SYS(mprotect), not_executable) &&
      allow(filter, SCMP_SYS(prlimit64), argument_is(0, 0));
  for (int call :
       {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(futex),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(clock_gettime), SCMP_SYS(sysinfo),
        SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    built = built && allow(filter, call);
  }
  for (int call :
       {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(fork),
        SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(execve), SCMP_SYS(execveat)}) {
    built = built && refuse(filter, call, EPERM);
  }
  // Questions about the terminal and the executable's name: only the sanitizers' reports ask them.
  built = built && refuse(filter, SCMP_SYS(ioctl), ENOTTY) &&
          refuse(filter, SCMP_SYS(readlink), EPERM) && refuse(filter, SCMP_SYS(readlinkat), EPERM);
  // Newer C libraries try clone3 first and fall back to clone when the kernel lacks it.
  built = built && refuse(filter, SCMP_SYS(clone3), ENOSYS);
  const bool loaded = built && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

[[noreturn]] void run_child(const char* path, std::FILE* input, ConfinedWork work, void* shared,
                            std::size_t shared_size, int errors_fd) {
  // Whatever a library or a sanitizer writes on standard error goes to the parent, which shows
  // only sanitizer reports about the project's own code.
  if (dup2(errors_fd, 2) < 0) _exit(4);
  close(errors_fd);
  if (__sanitizer_sandbox_on_notify != nullptr) __sanitizer_sandbox_on_notify(nullptr);
  // Each diagnostic reaches the output as soon as it is raised, even if the child dies later.
  // (A buffer of its own, too: stdio would otherwise look at the stream's file first.)
  static char line_buffer[BUFSIZ];
  std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
  child.hand_over = static_cast<HandOver*>(shared);
  child.bits = static_cast<std::uint8_t*>(shared) + kHandOverBytes;
  child.capacity = shared_size - kHandOverBytes;
  stop_decoders_reading_at_end(kVisitsWithoutProgressAllowed, stop_looping_decoder);
  // The memory the loader may count on is measured before the limits lower it.
  freeze_memory_available();
  struct stat input_status;
  enable_decode_limits(fstat(fileno(input), &input_status) == 0 ? input_status.st_size : 0,
                       RUNNING_ON_VALGRIND);
  // Without a filter, the process isolation and the limits remain.
  if (!RUNNING_ON_VALGRIND) install_filter(fileno(input));

  const bool completed = work(path, input);
  const bool rendered = completed && child.output != nullptr;
  HandOver& hand_over = *child.hand_over;
  if (rendered) {
    hand_over.width = FreeImage_GetWidth(child.output);
    hand_over.height = FreeImage_GetHeight(child.output);
    hand_over.pitch = FreeImage_GetPitch(child.output);
    hand_over.dots_per_meter_x = FreeImage_GetDotsPerMeterX(child.output);
    hand_over.dots_per_meter_y = FreeImage_GetDotsPerMeterY(child.output);
  }
  // Work that claims an output it never made leaves no outcome: the parent cannot trust it.
  if (rendered || !completed) hand_over.outcome = rendered ? kRendered : kRefused;
  if (child.output != nullptr) FreeImage_Unload(child.output);
  end_child();
}

// The child's report on its standard error, read back after it ended.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20);)
    text.append(buffer, std::size_t(got));
  return text;
}

// True when `report`, a sanitizer's, blames the project's own code: its stack, past the sanitizer
// and C runtimes, lies wholly in the tool. A fault with the image library or one of its codecs on
// the stack (the library calls back into the tool to read its input) is the library's, and the
// containment has dealt with it; so is one whose stack could not be printed.
bool blames_own_code(const std::string& report) {
  if (report.find("Sanitizer") == std::string::npos &&
      report.find("runtime error:") == std::string::npos) {
    return false;
  }
  // UBSan checks only instrumented code, and reports without a stack unless asked for one.
  bool own_frame = report.find("runtime error:") != std::string::npos;
  for (std::size_t at = 0; (at = report.find("    #", at)) != std::string::npos;) {
    const std::size_t end = report.find('\n', at);
    const std::string frame = report.substr(at, end - at);
    at = end;
    const bool in_runtime = frame.find("sanitizer") != std::string::npos ||
                            frame.find("libasan") != std::string::npos ||
                            frame.find("libubsan") != std::string::npos ||
                            frame.find("compiler-rt") != std::string::npos ||
                            frame.find("/libc.so") != std::string::npos ||
                            frame.find("libstdc++") != std::string::npos ||
                            frame.find("libgcc_s") != std::string::npos ||
                            frame.find("__interceptor_") != std::string::npos;
    if (in_runtime) continue;
    if (frame.find(".so") != std::string::npos) return false;  // a shared library: the codecs
    own_frame = true;
  }
  return own_frame;
}

// Takes over the child's output when the hand-over says it is complete and consistent.
bool take_output(void* shared, std::size_t shared_size, ConfinedResult& result) {
  const HandOver hand_over = *static_cast<const HandOver*>(shared);
  const std::uint64_t bytes = std::uint64_t(hand_over.pitch) * hand_over.height;
  if (hand_over.outcome != kRendered || hand_over.width == 0 || hand_over.height == 0 ||
      hand_over.width > INT32_MAX || hand_over.height > INT32_MAX ||
      hand_over.pitch != one_bit_pitch(hand_over.width) || bytes > shared_size - kHandOverBytes) {
    return false;
  }
  BYTE* bits = static_cast<BYTE*>(shared) + kHandOverBytes;
  FIBITMAP* image =
      FreeImage_ConvertFromRawBitsEx(FALSE, bits, FIT_BITMAP, int(hand_over.width),
                                     int(hand_over.height), int(hand_over.pitch), 1, 0, 0, 0);
  if (image == nullptr) return false;
  set_black_and_white_palette(image);
  FreeImage_SetDotsPerMeterX(image, hand_over.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(image, hand_over.dots_per_meter_y);
  result.image = image;
  result.shared = shared;
  result.shared_size = shared_size;
  return true;
}

}  // namespace

FIBITMAP* make_confined_output(unsigned width, unsigned height) {
  if (child.hand_over == nullptr || child.output != nullptr || width == 0 || height == 0 ||
      width > INT32_MAX || height > INT32_MAX) {
    return nullptr;
  }
  const std::uint32_t pitch = one_bit_pitch(width);
  if (std::uint64_t(pitch) * height > child.capacity) return nullptr;
  // Shared memory takes huge pages only where the system offers them for it too.
  advise_huge_pages(child.bits, std::size_t(pitch) * height);
  child.output = FreeImage_ConvertFromRawBitsEx(FALSE, child.bits, FIT_BITMAP, int(width),
                                                int(height), int(pitch), 1, 0, 0, 0);
  return child.output;
}

bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result) {
  std::FILE* input = open_input_file(path);
  if (input == nullptr) {
    print_not_found(path);
    return false;
  }
  const std::uint64_t output_room = std::min(memory_available() / 8, kLargestSharedOutput);
  const std::size_t shared_size = kHandOverBytes + (output_room + 4095) / 4096 * 4096;
  void* shared = mmap(nullptr, shared_size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  const int errors_fd = memfd_create("bilevelize-child-errors", MFD_CLOEXEC);
  if (shared == MAP_FAILED || errors_fd < 0) {
    if (shared != MAP_FAILED) munmap(shared, shared_size);
    if (errors_fd >= 0) close(errors_fd);
    std::fclose(input);
    print_too_large(path);
    return false;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) run_child(path, input, work, shared, shared_size, errors_fd);
  std::fclose(input);
  int status = 0;
  bool ended = false;
  if (pid > 0) {
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ended = waited == pid;
  }
  const std::string errors = read_all(errors_fd);
  close(errors_fd);
  if (blames_own_code(errors)) std::fputs(errors.c_str(), stderr);

  const bool exited = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::uint32_t outcome = static_cast<const HandOver*>(shared)->outcome;
  if (exited && outcome == kRendered && take_output(shared, shared_size, result)) return true;
  munmap(shared, shared_size);
  if (!(exited && outcome == kRefused)) print_not_found(path);
  return false;
}

void release_confined_result(ConfinedResult& result) {
  if (result.image != nullptr) FreeImage_Unload(result.image);
  if (result.shared != nullptr) munmap(result.shared, result.shared_size);
  result = ConfinedResult();
}
