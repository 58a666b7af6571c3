// The child heap: what one decoding child leaves in it never reaches the next, and the large
// blocks it serves behave as the C library's do.
#include "tool/child_heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "binarisation/binarisation.h"
#include "tests/support.h"
#include "tool/decode_and_render.h"
#include "tool/sandbox.h"

namespace {

using Threshold = std::optional<int>;

// Where a child writes into the heap on its own, as a subverted decoder could: near its start,
// in its middle and in its last page.
constexpr std::size_t kWrittenAt[] = {0, kChildHeapBytes / 2 + 12345, kChildHeapBytes - 1};

class ChildHeapTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(BILEVELIZE_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator stands in for the child heap";
#endif
    // This process forks child after child, as a folder job does.
    want_child_heap();
    write_file(input_, "some bytes");
  }

  // What the child printed when it ran `work`.
  std::string run(ConfinedWork work) {
    testing::internal::CaptureStdout();
    ConfinedResult result;
    run_confined(input_.c_str(), work, result);
    release_confined_result(result);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  ScratchFolder folder_;
  std::string input_ = folder_.file("input.bin");
};

// Fills a large block and writes at every place of kWrittenAt, then leaves.
Threshold dirty_the_heap(const char*, std::FILE*, const DecodeContext&) {
  const ChildHeap heap = child_heap();
  void* block = std::malloc(std::size_t(8) << 20);
  std::memset(block, 0xA5, std::size_t(8) << 20);
  for (std::size_t at : kWrittenAt) static_cast<unsigned char*>(heap.base)[at] = 0x5A;
  std::printf("from heap=%d\n", block >= heap.base && block < static_cast<char*>(heap.base) + heap.size);
  return std::nullopt;
}

// Prints how many bytes of the heap are not zero, before it allocates anything.
Threshold count_dirty_bytes(const char*, std::FILE*, const DecodeContext&) {
  const ChildHeap heap = child_heap();
  std::size_t dirty = 0;
  for (std::size_t at = 0; at < heap.size; ++at) dirty += static_cast<unsigned char*>(heap.base)[at] != 0;
  std::printf("size=%zu dirty=%zu\n", heap.size, dirty);
  return std::nullopt;
}

TEST_F(ChildHeapTest, NothingThatOneChildWroteReachesTheNext) {
  EXPECT_EQ(run(dirty_the_heap), "from heap=1\n");
  EXPECT_EQ(run(count_dirty_bytes), "size=" + std::to_string(kChildHeapBytes) + " dirty=0\n");
  // Twice: the pages cleared once are cleared again after the next child.
  EXPECT_EQ(run(dirty_the_heap), "from heap=1\n");
  EXPECT_EQ(run(count_dirty_bytes), "size=" + std::to_string(kChildHeapBytes) + " dirty=0\n");
}

TEST_F(ChildHeapTest, AProcessForkedAfterTheHeapWasMappedMapsOneOfItsOwn) {
  // Two jobs forked by one command decode side by side: their children must never share a heap.
  EXPECT_EQ(run(count_dirty_bytes), "size=" + std::to_string(kChildHeapBytes) + " dirty=0\n");
  const void* ours = child_heap().base;
  ASSERT_NE(ours, nullptr);
  const pid_t job = fork();
  if (job == 0) {
    want_child_heap();
    ready_child_heap();
    _exit(child_heap().base != nullptr && child_heap().base != ours ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(job, &status, 0), job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(child_heap().base, ours);
}

TEST_F(ChildHeapTest, AProcessThatDidNotAskForTheHeapGivesItsChildNone) {
  // The single image's run forks one child, whose bitmap may go on huge pages instead; and a
  // process forked from one with a heap never hands that heap on to children of its own.
  EXPECT_EQ(run(count_dirty_bytes), "size=" + std::to_string(kChildHeapBytes) + " dirty=0\n");
  ASSERT_NE(child_heap().base, nullptr);
  const pid_t other = fork();
  if (other == 0) {
    ready_child_heap();
    _exit(child_heap().base == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Each check prints a line: its name and whether it held.
void check(const char* name, bool held) { std::printf("%s=%d\n", name, held); }

bool in_heap(const void* block) {
  const ChildHeap heap = child_heap();
  return block >= heap.base && block < static_cast<const char*>(heap.base) + heap.size;
}

// An 8-bit source large enough to come from the heap (its rows of 1003 pixels, padded to 1004
// bytes), and one small enough to come from the C library.
constexpr unsigned kHeapSourceWidth = 1003, kHeapSourceHeight = 300;
constexpr unsigned kLibrarySourceWidth = 10, kLibrarySourceHeight = 10;
constexpr unsigned kSourceDotsPerMeter = 11811;

// A source of `width` x `height` whose values follow a rule of their place, dark and bright
// bands, so that the threshold splits them.
FIBITMAP* make_source(unsigned width, unsigned height) {
  FIBITMAP* source = FreeImage_Allocate(int(width), int(height), 8);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(source, int(y));
    for (unsigned x = 0; x < width; ++x)
      row[x] = BYTE(((x / 16 + y / 8) % 3) * 90 + (x * 7 + y) % 13);
  }
  FreeImage_SetDotsPerMeterX(source, kSourceDotsPerMeter);
  FreeImage_SetDotsPerMeterY(source, kSourceDotsPerMeter / 2);
  return source;
}

// Offers a source of the given size to the context's keep_source, as the child's work does after
// the gate; prints "not kept" when it is not kept.
template <unsigned kWidth, unsigned kHeight>
Threshold offer_source(const char*, std::FILE*, const DecodeContext& context) {
  FIBITMAP* source = make_source(kWidth, kHeight);
  if (context.keep_source != nullptr && context.keep_source(context.output_room, source))
    return kThresholdLeftToParent;
  std::printf("not kept\n");
  FreeImage_Unload(source);
  return std::nullopt;
}

// A source wider than the heap's first, all of one value: its output all white, the spare bits of
// each row's last byte included.
Threshold offer_wide_white_source(const char*, std::FILE*, const DecodeContext& context) {
  FIBITMAP* source = FreeImage_Allocate(1605, 400, 8);
  std::memset(FreeImage_GetBits(source), 200, std::size_t(FreeImage_GetPitch(source)) * 400);
  if (context.keep_source != nullptr && context.keep_source(context.output_room, source))
    return kThresholdLeftToParent;
  return std::nullopt;
}

// The source that `work` leaves, rendered here: the result, or nothing (a failed test).
ConfinedResult rendered(const std::string& input, ConfinedWork work) {
  testing::internal::CaptureStdout();
  ConfinedResult result;
  const bool rendered = run_confined(input.c_str(), work, result) && render_confined_source(result);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rendered);
  return result;
}

// A byte of what the parent holds for it, which a child reads (set before the child is forked).
const volatile unsigned char* held_byte = nullptr;
Threshold read_held_byte(const char*, std::FILE*, const DecodeContext&) {
  std::printf("reading\n");
  std::printf("read %d\n", *held_byte);
  return std::nullopt;
}

TEST_F(ChildHeapTest, ASourceLeftInTheHeapIsRenderedHereAsTheChildWouldRenderIt) {
  // Rendered after a wider result, all white, was rendered and released: nothing of that one
  // stays in this one's spare bits and padding.
  ConfinedResult wide = rendered(input_, offer_wide_white_source);
  release_confined_result(wide);
  testing::internal::CaptureStdout();
  ConfinedResult result;
  ASSERT_TRUE(run_confined(input_.c_str(), offer_source<kHeapSourceWidth, kHeapSourceHeight>,
                           result));
  EXPECT_EQ(result.image, nullptr);
  EXPECT_TRUE(in_heap(result.source.first_row));
  ASSERT_TRUE(render_confined_source(result));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the threshold's line is the caller's
  EXPECT_EQ(result.source.first_row, nullptr);

  FIBITMAP* source = make_source(kHeapSourceWidth, kHeapSourceHeight);
  FIBITMAP* wanted = FreeImage_Allocate(int(kHeapSourceWidth), int(kHeapSourceHeight), 1);
  EXPECT_EQ(result.threshold, draw_bilevel_image(source, wanted));
  ASSERT_EQ(FreeImage_GetWidth(result.image), kHeapSourceWidth);
  ASSERT_EQ(FreeImage_GetHeight(result.image), kHeapSourceHeight);
  ASSERT_EQ(FreeImage_GetPitch(result.image), FreeImage_GetPitch(wanted));
  EXPECT_EQ(std::memcmp(FreeImage_GetBits(result.image), FreeImage_GetBits(wanted),
                        std::size_t(FreeImage_GetPitch(wanted)) * kHeapSourceHeight),
            0);
  EXPECT_EQ(std::memcmp(FreeImage_GetPalette(result.image), FreeImage_GetPalette(wanted),
                        2 * sizeof(RGBQUAD)),
            0);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.image), kSourceDotsPerMeter);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.image), kSourceDotsPerMeter / 2);
  FreeImage_Unload(wanted);
  FreeImage_Unload(source);
  release_confined_result(result);
}

TEST_F(ChildHeapTest, AResultRenderedWhileAnotherIsHeldIsItsOwn) {
  ConfinedResult first = rendered(input_, offer_wide_white_source);
  ConfinedResult second = rendered(input_, offer_source<kHeapSourceWidth, kHeapSourceHeight>);
  ASSERT_NE(first.image, nullptr);
  ASSERT_NE(second.image, nullptr);
  // The first is still all white: the second was made elsewhere.
  const std::size_t row_bytes = 1605 / 8;
  bool white = true;
  for (unsigned y = 0; white && y < 400; ++y) {
    const BYTE* row = FreeImage_GetScanLine(first.image, int(y));
    for (std::size_t at = 0; white && at < row_bytes; ++at) white = row[at] == 0xFF;
  }
  EXPECT_TRUE(white);
  release_confined_result(second);
  release_confined_result(first);
}

TEST_F(ChildHeapTest, ASourceOutsideTheHeapIsNotKept) {
  EXPECT_EQ(run(offer_source<kLibrarySourceWidth, kLibrarySourceHeight>), "not kept\n");
}

TEST_F(ChildHeapTest, WhatTheParentHoldsIsOutOfTheNextChildsReachAndClearedOnceGivenBack) {
  // Held while the next child runs: that child has no mapping of it, and dies reading it.
  testing::internal::CaptureStdout();
  ConfinedResult held;
  ASSERT_TRUE(run_confined(input_.c_str(), offer_source<kHeapSourceWidth, kHeapSourceHeight>,
                           held));
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(held.source.first_row, nullptr);
  held_byte = held.source.first_row;
  EXPECT_EQ(run(read_held_byte), "reading\nFile \"" + input_ + "\" not found.\n");
  EXPECT_NE(child_heap().base, held.source.heap);
  // Given back, it is cleared: every child after finds its heap all zeros, whichever it gets.
  release_confined_result(held);
  for (int child = 0; child < 3; ++child)
    EXPECT_EQ(run(count_dirty_bytes), "size=" + std::to_string(kChildHeapBytes) + " dirty=0\n");
}

// The allocator's behaviours, each checked in the child and printed.
Threshold check_blocks(const char*, std::FILE*, const DecodeContext&) {
  const std::size_t large = kChildHeapSmallest * 4;
  // Small blocks stay with the C library; large ones come from the heap.
  void* small = std::malloc(100);
  unsigned char* first = static_cast<unsigned char*>(std::malloc(large));
  check("small from the library", small != nullptr && !in_heap(small));
  check("large from the heap", in_heap(first));
  // A block the heap cannot hold comes from the library.
  void* too_large = std::malloc(kChildHeapBytes);
  check("too large from the library", too_large != nullptr && !in_heap(too_large));
  std::free(too_large);
  // The last block grows in place, and a block that cannot grows by a move: its bytes kept.
  for (std::size_t at = 0; at < large; ++at) first[at] = static_cast<unsigned char>(at * 7);
  unsigned char* grown = static_cast<unsigned char*>(std::realloc(first, 2 * large));
  check("last block grown in place", grown == first);
  // (Written to, so that the compiler keeps it.)
  unsigned char* second = static_cast<unsigned char*>(std::malloc(large));
  std::memset(second, 0x3C, large);
  unsigned char* moved = static_cast<unsigned char*>(std::realloc(grown, 3 * large));
  bool kept = moved != nullptr && moved != grown;
  for (std::size_t at = 0; kept && at < large; ++at)
    kept = moved[at] == static_cast<unsigned char>(at * 7);
  check("moved block keeps its bytes", kept);
  // Memory freed and given again is zeros to calloc.
  std::memset(moved, 0xFF, 3 * large);
  std::free(moved);
  unsigned char* cleared = static_cast<unsigned char*>(std::calloc(3 * large, 1));
  bool zeros = cleared != nullptr && in_heap(cleared);
  for (std::size_t at = 0; zeros && at < 3 * large; ++at) zeros = cleared[at] == 0;
  check("calloc gives zeros over freed memory", zeros);
  check("usable size", malloc_usable_size(cleared) >= 3 * large);
  check("other blocks untouched", in_heap(second) && second[0] == 0x3C && second[large - 1] == 0x3C);
  std::free(cleared);
  std::free(second);
  // Once every block is freed, the heap's first block is where the first one was.
  void* again = std::malloc(large);
  check("room given back", again == first);
  // Aligned blocks are aligned.
  void* aligned = nullptr;
  check("posix_memalign", posix_memalign(&aligned, 4096, large) == 0 && in_heap(aligned) &&
                              reinterpret_cast<std::uintptr_t>(aligned) % 4096 == 0);
  volatile std::size_t half = SIZE_MAX / 2;  // (not known to the compiler, which would warn)
  check("calloc overflow refused", std::calloc(half, 4) == nullptr);
  std::free(aligned);
  std::free(again);
  std::free(small);
  return std::nullopt;
}

TEST_F(ChildHeapTest, LargeBlocksBehaveAsTheLibrarysDo) {
  EXPECT_EQ(run(check_blocks),
            "small from the library=1\n"
            "large from the heap=1\n"
            "too large from the library=1\n"
            "last block grown in place=1\n"
            "moved block keeps its bytes=1\n"
            "calloc gives zeros over freed memory=1\n"
            "usable size=1\n"
            "other blocks untouched=1\n"
            "room given back=1\n"
            "posix_memalign=1\n"
            "calloc overflow refused=1\n");
}

// Frees a heap block twice, or a pointer into the middle of one, as a subverted decoder could.
Threshold free_twice(const char*, std::FILE*, const DecodeContext&) {
  void* block = std::malloc(kChildHeapSmallest);
  std::printf("from heap=%d\n", in_heap(block));
  // (Through a volatile copy, which the compiler cannot follow and warn about.)
  void* volatile again = block;
  std::free(block);
  std::free(again);
  std::printf("went on\n");
  return std::nullopt;
}
Threshold free_inside(const char*, std::FILE*, const DecodeContext&) {
  char* block = static_cast<char*>(std::malloc(kChildHeapSmallest));
  std::printf("from heap=%d\n", in_heap(block));
  char* volatile inside = block + 4096;
  std::free(inside);
  std::printf("went on\n");
  return std::nullopt;
}

TEST_F(ChildHeapTest, AFreeOfNoLiveBlockEndsTheChildAsADamagedFile) {
  for (ConfinedWork work : {free_twice, free_inside})
    EXPECT_EQ(run(work), "from heap=1\nFile \"" + input_ + "\" not found.\n");
}

}  // namespace
