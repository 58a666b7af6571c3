// The confined child: what it may not do ends it as a damaged file, its limits hold, and its
// result reaches the parent whole.
#include "tool/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binarisation/binarisation.h"
#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/decode_limits.h"

namespace {

// What one run_confined call printed and returned.
struct ConfinedRun {
  bool completed = false;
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
    std::fflush(stdout);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    if (outcome.completed) {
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

const ForbiddenCall kForbiddenCalls[] = {
    {"OpeningASocket",
     [](const char*, std::FILE*) {
       socket(AF_INET, SOCK_STREAM, 0);
       return true;
     }},
    {"WritingToAnotherFile",
     [](const char*, std::FILE* input) {
       const char byte = 'x';
       (void)!write(fileno(input), &byte, 1);
       return true;
     }},
    {"SendingASignal",
     [](const char*, std::FILE*) {
       kill(getpid(), 0);
       return true;
     }},
};

class ForbiddenCallInTheChild : public Sandbox,
                                public testing::WithParamInterface<ForbiddenCall> {};

TEST_P(ForbiddenCallInTheChild, EndsTheRunAsADamagedFile) {
  const ConfinedRun outcome = run(GetParam().work);
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Calls, ForbiddenCallInTheChild, testing::ValuesIn(kForbiddenCalls),
                         [](const testing::TestParamInfo<ForbiddenCall>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Sandbox, OpeningAFileOrStartingAProgramFailsInTheChild) {
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    const bool opened = open("/etc/hostname", O_RDONLY) >= 0 || open(".", O_RDONLY) >= 0;
    const bool started = fork() >= 0;
    std::printf("opened=%d started=%d\n", opened, started);
    return false;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "opened=0 started=0\n");  // refused by the child itself: no other line
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Sandbox, ACrashInTheChildIsADamagedFileAndKeepsWhatWasPrintedBefore) {
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    std::printf("before the crash\n");
    std::raise(SIGSEGV);
    return true;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "before the crash\n" + not_found());
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Sandbox, ADecoderThatKeepsReadingAtTheEndOfTheFileIsStopped) {
  const ConfinedRun outcome = run([](const char*, std::FILE* input) {
    CheckedStream checked;
    checked.stream = input;
    FreeImageIO io = checked_stream_io();
    char byte;
    for (;;) io.read_proc(&byte, 1, 1, &checked);  // ignores the end, as some decoders do
    return true;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

TEST_F(Sandbox, ACpuLoopIsStoppedByTheTimeLimit) {
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    limit_decoding(1, 1);
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
    return true;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

TEST_F(Sandbox, MemoryBeyondWhatTheDeclaredSizeNeedsIsRefused) {
#ifdef BILEVELIZE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory rules out an address-space limit";
#endif
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    limit_decoding(100, 100);
    void* memory = std::malloc(std::size_t(2) << 30);
    std::printf("allocated=%d\n", memory != nullptr);
    std::free(memory);
    return false;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, "allocated=0\n");
}

TEST_F(Sandbox, HandsTheRenderedBitsAndResolutionToTheParent) {
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    FIBITMAP* output = make_confined_output(13, 2);
    if (output == nullptr) return false;
    BYTE* row = FreeImage_GetBits(output);
    row[0] = 0xA5;
    row[1] = 0xF8;
    FreeImage_SetDotsPerMeterX(output, 11811);
    return true;
  });
  ASSERT_TRUE(outcome.completed) << outcome.out;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.width, 13u);
  EXPECT_EQ(outcome.height, 2u);
  EXPECT_EQ(outcome.dots_per_meter_x, 11811u);
  const std::vector<bool> expected = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(outcome.white, expected);
}

TEST_F(Sandbox, WorkThatClaimsSuccessWithoutAnOutputIsADamagedFile) {
  const ConfinedRun outcome = run([](const char*, std::FILE*) { return true; });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

TEST_F(Sandbox, AMissingFileGetsTheNotFoundLineWithoutAChild) {
  input_ = folder_.file("missing.png");
  const ConfinedRun outcome = run([](const char*, std::FILE*) {
    std::printf("the child ran\n");
    return false;
  });
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.out, not_found());
}

#ifdef BILEVELIZE_SANITIZED
// A sanitizer report about the project's own code in the child is shown; one about the image
// library is part of the contained fault.
TEST_F(Sandbox, ShowsSanitizerReportsAboutOwnCodeOnly) {
  const ConfinedRun own = run([](const char*, std::FILE*) {
    char* bytes = static_cast<char*>(std::malloc(8));
    volatile int past_the_end = 8;
    bytes[past_the_end] = 1;
    std::free(bytes);
    return true;
  });
  EXPECT_FALSE(own.completed);
  EXPECT_NE(own.err, "");
  EXPECT_EQ(own.out, not_found());

  const ConfinedRun library = run([](const char*, std::FILE*) {
    FreeImage_GetBits(reinterpret_cast<FIBITMAP*>(std::uintptr_t(64)));
    return true;
  });
  EXPECT_FALSE(library.completed);
  EXPECT_EQ(library.out, not_found());
  EXPECT_EQ(library.err, "");
}
#endif

}  // namespace
