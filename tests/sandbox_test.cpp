// The confined child: what it may not do ends it as a damaged file, its limits hold, and its
// result reaches the parent whole.
#include "tool/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "binarisation/binarisation.h"
#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/decode_and_render.h"
#include "tool/decode_limits.h"
#include "tool/loader.h"
#include "tool/size_limits.h"

namespace {

// What a confined work hands back: the threshold of a completed output, or nothing.
using Threshold = std::optional<int>;

// What one run_confined call printed and returned.
struct ConfinedRun {
  bool completed = false;
  int threshold = -2;  // handed over with a completed output
  std::uint32_t confinement_gaps = ~0u;
  bool stopped_looping_decoder = false;  // ended by its stop for a looping decoder
  bool lines_lost = false;
  std::string out;
  std::string err;
  unsigned width = 0, height = 0, dots_per_meter_x = 0;
  std::vector<bool> white;  // the first row
};

class Sandbox : public testing::Test {
 protected:
  ConfinedRun run(ConfinedWork work) {
    ConfinedRun outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ConfinedResult result;
    outcome.completed = run_confined(input_.c_str(), work, result);
    outcome.confinement_gaps = result.confinement_gaps;
    outcome.stopped_looping_decoder = result.stopped_looping_decoder;
    std::fflush(stdout);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    if (outcome.completed) {
      outcome.threshold = result.threshold;
      outcome.lines_lost = result.lines_lost;
      outcome.width = FreeImage_GetWidth(result.image);
      outcome.height = FreeImage_GetHeight(result.image);
      outcome.dots_per_meter_x = FreeImage_GetDotsPerMeterX(result.image);
      const BYTE* row = FreeImage_GetBits(result.image);
      for (unsigned x = 0; x < outcome.width; ++x)
        outcome.white.push_back((row[x / 8] & (0x80 >> (x % 8))) != 0);
      RGBQUAD* palette = FreeImage_GetPalette(result.image);
      EXPECT_EQ(palette[0].rgbRed + palette[0].rgbGreen + palette[0].rgbBlue, 0);
      EXPECT_EQ(palette[1].rgbRed + palette[1].rgbGreen + palette[1].rgbBlue, 3 * 255);
    }
    release_confined_result(result);
    return outcome;
  }

  std::string not_found() const { return "File \"" + input_ + "\" not found.\n"; }

  void SetUp() override { write_file(input_, "some bytes"); }

  ScratchFolder folder_;
  std::string input_ = folder_.file("input.bin");
};

// Each of these calls is forbidden once the filter is on, and ends the child there.
struct ForbiddenCall {
  const char* name;
  ConfinedWork work;
};
void PrintTo(const ForbiddenCall& call, std::ostream* out) { *out << call.name; }

// Each prints first, so that a child that the filter lets through shows it by the line after.
const ForbiddenCall kForbiddenCalls[] = {
    {"OpeningASocket",
     [](const char*, std::FILE*, const DecodeContext&) -> Threshold {
       std::printf("before\n");
       socket(AF_INET, SOCK_STREAM, 0);
       std::printf("survived\n");
       return std::nullopt;
     }},
    {"WritingToAnotherFile",
     [](const char*, std::FILE* input, const DecodeContext&) -> Threshold {
       std::printf("before\n");
       const char byte = 'x';
       (void)!write(fileno(input), &byte, 1);
       std::printf("survived\n");
       return std::nullopt;
     }},
    {"SendingASignal",
     [](const char*, std::FILE*, const DecodeContext&) -> Threshold {
       std::printf("before\n");
       kill(getpid(), 0);
       std::printf("survived\n");
       return std::nullopt;
     }},
    {"ChangingTheLimitsOfAnotherProcess",
     [](const char*, std::FILE*, const DecodeContext&) -> Threshold {
       std::printf("before\n");
       rlimit limit;
       prlimit(getppid(), RLIMIT_CPU, nullptr, &limit);
       std::printf("survived\n");
       return std::nullopt;
     }},
};

class ForbiddenCallInTheChild : public Sandbox,
                                public testing::WithParamInterface<ForbiddenCall> {};

TEST_P(ForbiddenCallInTheChild, EndsTheRunAsADamagedFile) {
  const ConfinedRun outcome = run(GetParam().work);
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "before\n" + not_found());
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Calls, ForbiddenCallInTheChild, testing::ValuesIn(kForbiddenCalls),
                         [](const testing::TestParamInfo<ForbiddenCall>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Sandbox, OpeningAFileOrStartingAProgramFailsInTheChild) {
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    const bool opened = open("/etc/hostname", O_RDONLY) >= 0 || open(".", O_RDONLY) >= 0;
    const bool started = fork() >= 0;
    std::printf("opened=%d started=%d\n", opened, started);
    return std::nullopt;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "opened=0 started=0\n");  // refused by the child itself: no other line
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Sandbox, ACrashInTheChildIsADamagedFileAndKeepsWhatWasPrintedBefore) {
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    std::printf("before the crash\n");
    std::raise(SIGSEGV);
    return 0;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "before the crash\n" + not_found());
  EXPECT_EQ(outcome.err, "");
}

// The stream as the loader makes it in the child, for a work that loops on it.
CheckedStream looping_stream(std::FILE* input, const DecodeContext& context) {
  CheckedStream checked;
  checked.stream = input;
  checked.stop_looping_decoder = context.stop_looping_decoder;
  checked.visits_without_progress_allowed = context.visits_without_progress_allowed;
  return checked;
}

// Each way a decoder loops without getting anywhere, as some do: the stop ends the child itself,
// long before the CPU limit would.
TEST_F(Sandbox, ADecoderThatLoopsWithoutProgressIsStopped) {
  const struct {
    const char* what;
    ConfinedWork work;
  } loops[] = {
      {"reading at the end of the file",
       [](const char*, std::FILE* input, const DecodeContext& context) -> Threshold {
         CheckedStream checked = looping_stream(input, context);
         FreeImageIO io = checked_stream_io();
         char byte;
         for (;;) io.read_proc(&byte, 1, 1, &checked);  // ignores the end
         return 0;
       }},
      {"reading nothing",
       [](const char*, std::FILE* input, const DecodeContext& context) -> Threshold {
         CheckedStream checked = looping_stream(input, context);
         FreeImageIO io = checked_stream_io();
         char byte;
         for (;;) io.read_proc(&byte, 1, 0, &checked);  // rows of no bytes
         return 0;
       }},
      {"seeking to the end",
       [](const char*, std::FILE* input, const DecodeContext& context) -> Threshold {
         CheckedStream checked = looping_stream(input, context);
         FreeImageIO io = checked_stream_io();
         for (;;) io.seek_proc(&checked, 0, SEEK_END);
         return 0;
       }},
      {"seeking nowhere",
       [](const char*, std::FILE* input, const DecodeContext& context) -> Threshold {
         CheckedStream checked = looping_stream(input, context);
         FreeImageIO io = checked_stream_io();
         for (;;) io.seek_proc(&checked, 0, SEEK_CUR);
         return 0;
       }},
  };
  for (const auto& loop : loops) {
    const ConfinedRun outcome = run(loop.work);
    EXPECT_FALSE(outcome.completed) << loop.what;
    EXPECT_EQ(outcome.out, not_found()) << loop.what;
    // Ended by the stop itself, not by the CPU limit that would end the loop later.
    EXPECT_TRUE(outcome.stopped_looping_decoder) << loop.what;
  }
}

// The loader gives its decoders the same stop: OpenEXR's header reader, which reads its last
// attribute again for ever at the end of this file, is ended by it.
TEST_F(Sandbox, TheLoaderStopsADecoderThatLoopsAtTheEndOfTheFile) {
  write_file(input_, read_file(regressions_folder() + "/exr-attribute-list-loops-at-end.exr"));
  const ConfinedRun outcome =
      run([](const char* path, std::FILE* input, const DecodeContext& context) -> Threshold {
        FIBITMAP* image = load_image_from_stream(path, input, 0, context);
        if (image != nullptr) FreeImage_Unload(image);
        return std::nullopt;
      });
  EXPECT_FALSE(outcome.completed);
  EXPECT_TRUE(outcome.stopped_looping_decoder);
}

TEST_F(Sandbox, ACpuLoopIsStoppedByTheTimeLimit) {
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext& context) -> Threshold {
        // The child's own limits, with a base time of a second instead of ten.
        DecodeLimits short_limits = *context.limits;
        short_limits.base_cpu_seconds = 1;
        limit_decoding(short_limits, 1, 1);
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
        return 0;
      });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
  EXPECT_FALSE(outcome.stopped_looping_decoder);
}

TEST_F(Sandbox, MemoryBeyondWhatTheDeclaredSizeNeedsIsRefused) {
#ifdef BILEVELIZE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory rules out an address-space limit";
#endif
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext& context) -> Threshold {
        limit_decoding(*context.limits, 100, 100);
        void* memory = std::malloc(std::size_t(2) << 30);
        std::printf("allocated=%d\n", memory != nullptr);
        std::free(memory);
        return std::nullopt;
      });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "allocated=0\n");
}

// The child's figure is worked out from the system's share read before the output was mapped:
// the address space it counts must be the one mapped when it is worked out.
TEST(MemoryAvailable, CountsWhatWasMappedAfterTheSystemsShareWasRead) {
#ifdef BILEVELIZE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory rules out an address-space limit";
#endif
  const std::uint64_t system = system_memory_headroom();
  const std::uint64_t mapped = std::uint64_t(256) << 20;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const rlim_t lowered_to = rlim_t(mapped_bytes() + (std::uint64_t(1) << 30));
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered_to)
    GTEST_SKIP() << "the address-space limit's hard limit leaves no room for the test";
  const rlimit lowered{lowered_to, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  memory_available_within(UINT64_MAX);  // its first reads' own allocations made
  const std::uint64_t before = memory_available_within(UINT64_MAX);
  void* extra = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  const std::uint64_t after = memory_available_within(UINT64_MAX);
  const std::uint64_t without_it = memory_available_within(UINT64_MAX, mapped);
  const std::uint64_t within_system = memory_available_within(system);
  if (extra != MAP_FAILED) munmap(extra, mapped);
  setrlimit(RLIMIT_AS, &saved);
  ASSERT_NE(extra, MAP_FAILED);
  EXPECT_EQ(before - after, mapped);
  EXPECT_EQ(without_it, before);
  EXPECT_LE(within_system, system);
}

TEST_F(Sandbox, HandsTheRenderedBitsAndResolutionToTheParent) {
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext& context) -> Threshold {
        FIBITMAP* output = context.make_output(context.output_room, 13, 2);
        if (output == nullptr) return std::nullopt;
        BYTE* row = FreeImage_GetBits(output);
        row[0] = 0xA5;
        row[1] = 0xF8;
        FreeImage_SetDotsPerMeterX(output, 11811);
        return 77;
      });
  ASSERT_TRUE(outcome.completed) << outcome.out;
  EXPECT_EQ(outcome.out, "");  // the threshold's line is the caller's to print
  EXPECT_EQ(outcome.threshold, 77);
  EXPECT_FALSE(outcome.lines_lost);
  EXPECT_EQ(outcome.width, 13u);
  EXPECT_EQ(outcome.height, 2u);
  EXPECT_EQ(outcome.dots_per_meter_x, 11811u);
  const std::vector<bool> expected = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(outcome.white, expected);
}

TEST_F(Sandbox, ALineThatTheChildCouldNotWriteIsHandedOverWithTheOutput) {
  // A file-size limit of 0 makes the child's writes to the output file fail, without a signal.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext& context) -> Threshold {
        FIBITMAP* output = context.make_output(context.output_room, 8, 1);
        const rlimit nothing{0, 0};
        setrlimit(RLIMIT_FSIZE, &nothing);
        std::printf("a library's diagnostic\n");
        return output != nullptr ? Threshold(5) : std::nullopt;
      });
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.lines_lost);
  EXPECT_EQ(outcome.threshold, 5);
}

TEST_F(Sandbox, AChildThatDiesAfterChoosingTheThresholdLeavesTheNotFoundLineAlone) {
  // A real image, thresholded by the tool's own work; then the child dies, as it does when a
  // decoder's overrun is caught as the bitmap is freed.
  write_file(input_, "P5 4 1 255\n" + std::string("\x10\x20\xe0\xf0", 4));
  const ConfinedRun outcome =
      run([](const char* path, std::FILE* input, const DecodeContext& context) -> Threshold {
        if (threshold_into_output(path, input, context)) std::abort();
        return std::nullopt;
      });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Sandbox, WorkThatClaimsSuccessWithoutAnOutputIsADamagedFile) {
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext&) -> Threshold { return 0; });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

TEST_F(Sandbox, AMissingFileGetsTheNotFoundLineWithoutAChild) {
  input_ = folder_.file("missing.png");
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    std::printf("the child ran\n");
    return std::nullopt;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

// Sleeps in the child until it is killed, in a call that the filter allows and that uses no CPU
// time, as a subverted decoder could.
[[noreturn]] void sleep_for_ever() {
  static int word = 0;
  for (;;) syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs in a second thread while the first waits in run_confined: waits for the confined child to
// end, and kills it past `patience`. Returns true when it had to kill it.
bool kill_child_past(std::chrono::seconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  pid_t child = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::vector<int> children = children_of(getpid());
    if (child == 0 && !children.empty()) child = children.front();
    if (child != 0 && has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (child != 0) kill(child, SIGKILL);
  return true;
}

// The child's own account of what it holds, printed by the confinement probe, one fact a line:
// each descriptor and what it names, whether anything is left of the environment, the status
// lines about privileges, blocked signals and huge pages, its limits, and how many shared mappings (the
// output, shown as /dev/zero) are left out of core dumps.
void report_confinement() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder != nullptr) {
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(folder)) continue;
      char target[4096];
      const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      std::printf("fd %s %s\n", name.c_str(),
                  std::string(target, std::size_t(std::max<ssize_t>(length, 0))).c_str());
    }
    closedir(folder);
  }
  const std::string environment = text_of("/proc/self/environ");
  std::printf("environment %s\n",
              environment.find_first_not_of('\0') == std::string::npos ? "empty" : "left");
  std::istringstream status(text_of("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"NoNewPrivs:", "CapPrm:", "CapEff:", "SigBlk:", "THP_enabled:"})
      if (line.rfind(field, 0) == 0) std::printf("%s\n", line.c_str());
  }
  rlimit cpu{}, address_space{}, core{};
  getrlimit(RLIMIT_CPU, &cpu);
  getrlimit(RLIMIT_AS, &address_space);
  getrlimit(RLIMIT_CORE, &core);
  std::printf("cpu limited %d\naddress space limited %d\ncore %llu %llu\n",
              cpu.rlim_max != RLIM_INFINITY, address_space.rlim_max != RLIM_INFINITY,
              static_cast<unsigned long long>(core.rlim_cur),
              static_cast<unsigned long long>(core.rlim_max));
  std::size_t shared_mappings = 0, left_out = 0;
  std::istringstream smaps(text_of("/proc/self/smaps"));
  bool in_shared = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find("/dev/zero") != std::string::npos) {
      in_shared = true;
      ++shared_mappings;
    } else if (line.rfind("VmFlags:", 0) == 0) {
      if (in_shared && (line + " ").find(" dd ") != std::string::npos) ++left_out;
      in_shared = false;
    }
  }
  std::printf("shared mappings %zu, left out of dumps %zu\n", shared_mappings, left_out);
}

// The lines of `text` that begin with `start`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

TEST_F(Sandbox, TheChildHoldsOnlyItsInputAndStandardStreamsWithoutEnvironmentOrPrivileges) {
  // What a shell could hand down: a secret on standard input, a file open for writing, an
  // environment, and blocked signals, among them the one of the CPU limit.
  ASSERT_EQ(setenv("BILEVELIZE_TEST_SECRET", "secret", 1), 0);
  write_file(folder_.file("stdin.txt"), "secret");
  const int saved_stdin = dup(0);
  const int secret = open(folder_.file("stdin.txt").c_str(), O_RDONLY);
  ASSERT_GE(dup2(secret, 0), 0);
  const int writable = open(folder_.file("writable.txt").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(writable, 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGXCPU);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  // The child looks at itself: its /proc entries are root's once it is not dumpable.
  set_confinement_probe(report_confinement);
  const ConfinedRun outcome =
      run([](const char*, std::FILE*, const DecodeContext&) -> Threshold { return std::nullopt; });
  set_confinement_probe(nullptr);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(secret);
  close(writable);
  unsetenv("BILEVELIZE_TEST_SECRET");

  const std::vector<std::string> descriptors = lines_starting(outcome.out, "fd ");
  ASSERT_EQ(descriptors.size(), 4u) << outcome.out;
  EXPECT_EQ(descriptors[0], "fd 0 /dev/null");
  EXPECT_EQ(descriptors[1].rfind("fd 1 ", 0), 0u);
  EXPECT_EQ(descriptors[2].rfind("fd 2 pipe:", 0), 0u) << descriptors[2];
  EXPECT_EQ(descriptors[3], "fd 3 " + input_);
  EXPECT_EQ(lines_starting(outcome.out, "environment "),
            std::vector<std::string>{"environment empty"});
  EXPECT_EQ(lines_starting(outcome.out, "NoNewPrivs:"), std::vector<std::string>{"NoNewPrivs:\t1"});
  EXPECT_EQ(lines_starting(outcome.out, "CapPrm:"),
            std::vector<std::string>{"CapPrm:\t0000000000000000"});
  EXPECT_EQ(lines_starting(outcome.out, "CapEff:"),
            std::vector<std::string>{"CapEff:\t0000000000000000"});
  EXPECT_EQ(lines_starting(outcome.out, "SigBlk:"),
            std::vector<std::string>{"SigBlk:\t0000000000000000"});
  // Huge pages are not turned off for the whole child: its bitmap is advised for or against them
  // where they pay or cost (tool/huge_pages.h), which a process-wide switch would overrule.
  EXPECT_EQ(lines_starting(outcome.out, "THP_enabled:"),
            std::vector<std::string>{"THP_enabled:\t1"});
  EXPECT_EQ(lines_starting(outcome.out, "cpu "), std::vector<std::string>{"cpu limited 1"});
#ifndef BILEVELIZE_SANITIZED
  EXPECT_EQ(lines_starting(outcome.out, "address space "),
            std::vector<std::string>{"address space limited 1"});
#endif
  EXPECT_EQ(lines_starting(outcome.out, "core "), std::vector<std::string>{"core 0 0"});
  const std::vector<std::string> shared = lines_starting(outcome.out, "shared mappings ");
  ASSERT_EQ(shared.size(), 1u) << outcome.out;
  unsigned long mappings = 0, left_out = 0;
  ASSERT_EQ(std::sscanf(shared[0].c_str(), "shared mappings %lu, left out of dumps %lu", &mappings,
                        &left_out),
            2);
  EXPECT_GT(mappings, 0u);
  EXPECT_EQ(left_out, mappings);
  // And then the filter went on: no step failed.
  EXPECT_EQ(outcome.confinement_gaps, 0u);
}

// Makes every later seccomp filter fail to install, as a kernel or a container may.
void refuse_later_filters() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) != 0 ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                       SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) != 0 ||
      seccomp_load(filter) != 0) {
    std::printf("no refusing filter\n");
  }
  if (filter != nullptr) seccomp_release(filter);
}

TEST_F(Sandbox, AFilterThatCannotBeInstalledIsNotedAndTheRunGoesOn) {
  set_confinement_probe(refuse_later_filters);
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    std::printf("decoded\n");
    return std::nullopt;
  });
  set_confinement_probe(nullptr);
  EXPECT_EQ(outcome.out, "decoded\n");
  EXPECT_EQ(outcome.confinement_gaps, kGapFilter);
#if BILEVELIZE_SANITIZER_REPORTS
  EXPECT_EQ(outcome.err, "bilevelize: the decoding child ran without its filter\n");
#else
  EXPECT_EQ(outcome.err, "");
#endif
}

// The file behind a descriptor that the child should not have had.
int inherited_fd = -1;

TEST_F(Sandbox, AnInheritedWritableDescriptorCannotBeMappedAndWritten) {
  write_file(folder_.file("inherited.txt"), "original");
  inherited_fd = open(folder_.file("inherited.txt").c_str(), O_RDWR);
  ASSERT_GE(inherited_fd, 0);
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    std::printf("before\n");
    for (int fd = 0; fd < 64; ++fd) {
      if (fd == 1 || fd == 2) continue;
      void* mapped = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) std::memcpy(mapped, "CHANGED!", 8);
    }
    std::printf("survived\n");
    return std::nullopt;
  });
  close(inherited_fd);
  EXPECT_EQ(outcome.out, "before\n" + not_found());
  EXPECT_EQ(read_file(folder_.file("inherited.txt")), "original");
  EXPECT_EQ(read_file(input_), "some bytes");
}

TEST_F(Sandbox, NoCallInTheChildRaisesItsHardLimitsBeforeTheHeaderIsRead) {
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    for (int resource : {RLIMIT_CPU, RLIMIT_AS}) {
      rlimit limit;
      getrlimit(resource, &limit);
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      const rlimit one_more{limit.rlim_max, limit.rlim_max + 1};
      const bool raised =
          setrlimit(resource, &unlimited) == 0 || setrlimit(resource, &one_more) == 0;
      std::printf("%s finite=%d raised=%d\n", resource == RLIMIT_CPU ? "cpu" : "memory",
                  limit.rlim_max != RLIM_INFINITY, raised);
    }
    return std::nullopt;
  });
#ifdef BILEVELIZE_SANITIZED
  // The sanitizers' shadow memory rules out an address-space limit.
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n') + 1), "cpu finite=1 raised=0\n");
#else
  EXPECT_EQ(outcome.out, "cpu finite=1 raised=0\nmemory finite=1 raised=0\n");
#endif
}

TEST_F(Sandbox, AChildAsleepPastItsDeadlineIsKilledAsADamagedFile) {
  std::atomic<bool> watcher_killed{false};
  std::thread watcher([&] { watcher_killed = kill_child_past(std::chrono::seconds(30)); });
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    // The least CPU limit, so that the deadline (twice it, plus the grace) comes soon.
    const rlimit one_second{1, 1};
    setrlimit(RLIMIT_CPU, &one_second);
    std::printf("sleeping\n");
    sleep_for_ever();
  });
  watcher.join();
  EXPECT_FALSE(watcher_killed) << "the parent waited past its deadline";
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "sleeping\n" + not_found());
}

TEST_F(Sandbox, ACrashingChildDumpsNoCore) {
  // Where cores go to the crashing process's folder, this one would go here.
  rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  const rlimit as_much_as_allowed{core.rlim_max, core.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &as_much_as_allowed), 0);
  char* previous_folder = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    std::printf("core=%llu,%llu\n", static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max));
    std::raise(SIGQUIT);
    return 0;
  });
  EXPECT_EQ(chdir(previous_folder), 0);
  std::free(previous_folder);
  setrlimit(RLIMIT_CORE, &core);
  EXPECT_EQ(outcome.out, "core=0,0\n" + not_found());
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"input.bin"});
}

TEST_F(Sandbox, AFloodOnStandardErrorIsCutAndTheRunEndsAsItWould) {
  // The child may not ask for its executable's name.
  static char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  program[length > 0 ? length : 0] = '\0';
  const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    // A report of a fault in the program's own code, so that a sanitizer build shows what it kept.
    std::fprintf(stderr,
                 "==1==ERROR: AddressSanitizer: a flood follows\n    #0 0x1 in f (%s+0x1)\n",
                 program);
    std::fflush(stderr);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 256; ++i) (void)!write(2, chunk.data(), chunk.size());
    std::printf("flooded\n");
    return std::nullopt;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "flooded\n");
#if BILEVELIZE_SANITIZER_REPORTS
  EXPECT_EQ(outcome.err.size(), 256u * 1024);
  EXPECT_EQ(outcome.err.rfind("==1==ERROR: AddressSanitizer: a flood follows\n", 0), 0u);
#else
  // A build that cannot make sanitizer reports shows nothing of the child's error channel.
  EXPECT_EQ(outcome.err, "");
#endif
}

TEST_F(Sandbox, NoPathCanBeStatedOrAccessedButTheInputsSizeCanBeHad) {
  const ConfinedRun outcome =
      run([](const char*, std::FILE* input, const DecodeContext&) -> Threshold {
        struct stat status;
        struct statx extended;
        const char* path = "/etc/hostname";
        const bool by_path = stat(path, &status) == 0;
        // An absolute path makes newfstatat ignore the descriptor, even the input's.
        const bool beside_input = fstatat(fileno(input), path, &status, AT_EMPTY_PATH) == 0;
        const bool by_statx = statx(AT_FDCWD, path, 0, STATX_SIZE, &extended) == 0;
        const bool accessed = access(path, F_OK) == 0;
        const bool input_size = descriptor_status(fileno(input), status) && status.st_size == 10;
        std::printf("stat=%d fstatat=%d statx=%d access=%d input=%d\n", by_path, beside_input,
                    by_statx, accessed, input_size);
        return std::nullopt;
      });
  EXPECT_EQ(outcome.out, "stat=0 fstatat=0 statx=0 access=0 input=1\n");
}

TEST_F(Sandbox, AFifoADeviceAndAFolderGetTheNotFoundLineWithoutAChild) {
  const std::string fifo = folder_.file("fifo.png"), device = folder_.file("zero.pct");
  const std::string folder = folder_.file("folder.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, device, folder}) {
    input_ = path;
    const ConfinedRun outcome = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
      std::printf("the child ran\n");
      return std::nullopt;
    });
    EXPECT_FALSE(outcome.completed) << path;
    EXPECT_EQ(outcome.out, not_found()) << path;
  }
}

// The parent's check of the hand-over block, which the child writes and may have subverted.
struct HandOverCase {
  const char* name;
  HandOver block;
  std::uint64_t capacity;
  bool believed;
};
void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

// 13 x 2 pixels: rows of 4 bytes.
constexpr HandOver kGood = {kHandOverRendered, 13, 2, 4, 11811, 5906, 127, 0, 0, 0};
template <typename Field, typename Value>
HandOver changed(HandOver block, Field HandOver::*field, Value value) {
  block.*field = Field(value);
  return block;
}

class HandOverCheck : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverCheck, BelievesOnlyABlockThatAddsUp) {
  EXPECT_EQ(hand_over_describes_output(GetParam().block, GetParam().capacity), GetParam().believed);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, HandOverCheck,
    testing::Values(
        HandOverCase{"Consistent", kGood, 8, true},
        HandOverCase{
            "LargestPitchAndHeight",
            changed(changed(kGood, &HandOver::width, 0x7fffffff), &HandOver::pitch, 0x10000000),
            std::uint64_t(0x10000000) * 2, true},
        HandOverCase{"LargestResolution", changed(kGood, &HandOver::dots_per_meter_y, 0x7fffffff),
                     8, true},
        HandOverCase{"Refused", changed(kGood, &HandOver::outcome, kHandOverRefused), 8, false},
        HandOverCase{"SourceLeftInTheHeap", changed(kGood, &HandOver::outcome, kHandOverDecoded),
                     8, false},
        HandOverCase{"NoOutcome", changed(kGood, &HandOver::outcome, 0), 8, false},
        HandOverCase{
            "RenderedWithoutABitmap", {kHandOverRendered, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, false},
        HandOverCase{"ZeroWidth", changed(kGood, &HandOver::width, 0), 8, false},
        HandOverCase{"ZeroHeight", changed(kGood, &HandOver::height, 0), 8, false},
        HandOverCase{"WidthPastInt", changed(kGood, &HandOver::width, 0x80000000u), 8, false},
        HandOverCase{"HeightPastInt", changed(kGood, &HandOver::height, 0x80000000u), 1u << 30,
                     false},
        HandOverCase{"PitchTooSmall", changed(kGood, &HandOver::pitch, 1), 8, false},
        HandOverCase{"PitchNotPadded", changed(kGood, &HandOver::pitch, 2), 8, false},
        HandOverCase{"PitchTooLarge", changed(kGood, &HandOver::pitch, 8), 16, false},
        HandOverCase{"MoreBytesThanTheCapacity", kGood, 7, false},
        HandOverCase{"HeightPastTheCapacity", changed(kGood, &HandOver::height, 0x40000000),
                     std::uint64_t(1) << 31, false},
        HandOverCase{"ResolutionXOutOfRange",
                     changed(kGood, &HandOver::dots_per_meter_x, 0x80000000u), 8, false},
        HandOverCase{"ResolutionYOutOfRange",
                     changed(kGood, &HandOver::dots_per_meter_y, 0xffffffffu), 8, false},
        HandOverCase{"NoSplit", changed(kGood, &HandOver::threshold, -1), 8, true},
        HandOverCase{"BrightestThreshold", changed(kGood, &HandOver::threshold, 254), 8, true},
        HandOverCase{"ThresholdBelowNoSplit", changed(kGood, &HandOver::threshold, -2), 8, false},
        HandOverCase{"ThresholdPastTheBrightest", changed(kGood, &HandOver::threshold, 255), 8,
                     false}),
    [](const testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

// The parent's check of a block that says the source is left in the child heap: 13 x 2 pixels in
// rows of 16 bytes, 4096 bytes into the heap.
constexpr HandOver kGoodSource = {kHandOverDecoded, 13, 2, 16, 11811, 5906, 0, 0, 0, 4096};
constexpr std::uint64_t kSourceEnd = 4096 + 32;

class SourceHandOverCheck : public testing::TestWithParam<HandOverCase> {};

TEST_P(SourceHandOverCheck, BelievesOnlyRowsWithinTheHeap) {
  EXPECT_EQ(hand_over_describes_source(GetParam().block, GetParam().capacity),
            GetParam().believed);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SourceHandOverCheck,
    testing::Values(
        HandOverCase{"EndingWithTheHeap", kGoodSource, kSourceEnd, true},
        HandOverCase{"PitchOfTheWidth", changed(kGoodSource, &HandOver::pitch, 13), kSourceEnd,
                     true},
        HandOverCase{"AtTheHeapsStart", changed(kGoodSource, &HandOver::source_offset, 0), 32,
                     true},
        HandOverCase{"LargestPitchAndHeight",
                     changed(changed(changed(kGoodSource, &HandOver::width, 0x7fffffff),
                                     &HandOver::pitch, 0xffffffffu),
                             &HandOver::height, 0x7fffffff),
                     std::uint64_t(0xffffffffu) * 0x7fffffff + 4096, true},
        HandOverCase{"Rendered", changed(kGoodSource, &HandOver::outcome, kHandOverRendered),
                     kSourceEnd, false},
        HandOverCase{"Refused", changed(kGoodSource, &HandOver::outcome, kHandOverRefused),
                     kSourceEnd, false},
        HandOverCase{"OneBytePastTheHeap", kGoodSource, kSourceEnd - 1, false},
        HandOverCase{"StartPastTheHeap",
                     changed(kGoodSource, &HandOver::source_offset, kSourceEnd + 1), kSourceEnd,
                     false},
        HandOverCase{"StartThatWrapsTheEnd",
                     changed(kGoodSource, &HandOver::source_offset, ~std::uint64_t(0) - 8),
                     kSourceEnd, false},
        HandOverCase{"PitchBelowTheWidth", changed(kGoodSource, &HandOver::pitch, 12), kSourceEnd,
                     false},
        HandOverCase{"ZeroWidth", changed(kGoodSource, &HandOver::width, 0), kSourceEnd, false},
        HandOverCase{"ZeroHeight", changed(kGoodSource, &HandOver::height, 0), kSourceEnd, false},
        HandOverCase{"WidthPastInt",
                     changed(changed(kGoodSource, &HandOver::width, 0x80000000u), &HandOver::pitch,
                             0x80000000u),
                     std::uint64_t(1) << 40, false},
        HandOverCase{"HeightPastInt", changed(kGoodSource, &HandOver::height, 0x80000000u),
                     std::uint64_t(1) << 40, false},
        HandOverCase{"ResolutionXOutOfRange",
                     changed(kGoodSource, &HandOver::dots_per_meter_x, 0x80000000u), kSourceEnd,
                     false},
        HandOverCase{"ResolutionYOutOfRange",
                     changed(kGoodSource, &HandOver::dots_per_meter_y, 0xffffffffu), kSourceEnd,
                     false}),
    [](const testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

#if BILEVELIZE_SANITIZER_REPORTS
// A sanitizer report about the project's own code in the child is shown; one about the image
// library is part of the contained fault.
TEST_F(Sandbox, ShowsSanitizerReportsAboutOwnCodeOnly) {
  const ConfinedRun own = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    char* bytes = static_cast<char*>(std::malloc(8));
    volatile int past_the_end = 8;
    bytes[past_the_end] = 1;
    std::free(bytes);
    return 0;
  });
  EXPECT_FALSE(own.completed);
  EXPECT_NE(own.err, "");
  EXPECT_EQ(own.out, not_found());

  const ConfinedRun library = run([](const char*, std::FILE*, const DecodeContext&) -> Threshold {
    FreeImage_GetBits(reinterpret_cast<FIBITMAP*>(std::uintptr_t(64)));
    return 0;
  });
  EXPECT_FALSE(library.completed);
  EXPECT_EQ(library.out, not_found());
  EXPECT_EQ(library.err, "");
}

// The parent's rule is the fuzz stage's: every sanitizer report in the table of
// tests/fault_place_test.sh is shown exactly when scripts/fault_place.awk blames the project.
TEST(SanitizerReport, IsShownExactlyWhenTheFuzzStageBlamesTheProject) {
  const std::string folder = std::string(BILEVELIZE_SOURCE_DIR) + "/tests/";
  std::istringstream table(read_file(folder + "fault_place_test.sh"));
  unsigned judged = 0;
  for (std::string line; std::getline(table, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(0, space, ".sanitizer") == 0 ||
        line.rfind(".sanitizer", space) != space - std::strlen(".sanitizer")) {
      continue;
    }
    const std::string report = line.substr(0, space), blamed = line.substr(space + 1);
    EXPECT_EQ(sanitizer_report_is_own(read_file(folder + "fault_reports/" + report),
                                      "/src/build-sanitize/tool/bilevelize"),
              blamed == "own")
        << report << " is blamed on " << blamed;
    ++judged;
  }
  EXPECT_GT(judged, 0u);
}
#endif

}  // namespace
