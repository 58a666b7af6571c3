// The decoder's reads: served from the tool's own buffer, they return what stdio returns for the
// same calls, byte for byte and position for position, and they flag what went wrong.
#include "tool/checked_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// A file of `bytes` bytes that differ from their neighbours, so that a byte read from the wrong
// place shows.
std::string numbered_bytes(std::size_t bytes) {
  std::string text(bytes, '\0');
  std::uint32_t state = 12345;
  for (char& byte : text) {
    state = state * 1103515245 + 12345;
    byte = char(state >> 16);
  }
  return text;
}

// One call of a decoder on its stream.
struct Call {
  enum Kind { kRead, kSeek } kind;
  long a;  // read: item size; seek: offset
  long b;  // read: item count; seek: origin
};

Call read_of(unsigned size, unsigned count) { return {Call::kRead, long(size), long(count)}; }
Call seek_to(long offset, int origin) { return {Call::kSeek, offset, origin}; }

// The same file open twice: once read through checked_stream_io, once through plain stdio.
class CheckedReading : public testing::Test {
 protected:
  void open(std::size_t bytes) {
    write_file(folder_.file("input"), numbered_bytes(bytes));
    plain_ = std::fopen(folder_.file("input").c_str(), "rb");
    checked_.stream = std::fopen(folder_.file("input").c_str(), "rb");
    ASSERT_NE(plain_, nullptr);
    ASSERT_NE(checked_.stream, nullptr);
    ASSERT_TRUE(rewind_checked_stream(checked_));
  }
  void TearDown() override {
    if (plain_ != nullptr) std::fclose(plain_);
    if (checked_.stream != nullptr) std::fclose(checked_.stream);
  }

  // Makes `call` on both and expects the same answer, the same bytes and the same position.
  void expect_same(const Call& call, const std::string& where) {
    if (call.kind == Call::kSeek) {
      const int expected = std::fseek(plain_, call.a, int(call.b));
      EXPECT_EQ(io_.seek_proc(&checked_, call.a, int(call.b)), expected) << where;
    } else {
      const std::size_t wanted = std::size_t(call.a) * std::size_t(call.b);
      std::vector<unsigned char> expected_bytes(wanted, 0xee), bytes(wanted, 0xee);
      const std::size_t expected =
          std::fread(expected_bytes.data(), std::size_t(call.a), std::size_t(call.b), plain_);
      EXPECT_EQ(io_.read_proc(bytes.data(), unsigned(call.a), unsigned(call.b), &checked_),
                expected)
          << where;
      EXPECT_TRUE(bytes == expected_bytes) << where;
    }
    EXPECT_EQ(io_.tell_proc(&checked_), std::ftell(plain_)) << where;
  }

  ScratchFolder folder_;
  std::FILE* plain_ = nullptr;
  CheckedStream checked_;
  FreeImageIO io_ = checked_stream_io();
};

// The buffer holds 256 KiB; reads of 64 KiB or more go straight to the decoder's memory.
constexpr long kBuffer = 256 * 1024;

TEST_F(CheckedReading, GivesWhatStdioGivesForEveryKindOfCall) {
  open(700 * 1024);
  const Call calls[] = {
      read_of(1, 1),                   // a byte
      read_of(4, 3),                   // items
      seek_to(kBuffer - 2, SEEK_SET),  // a read across the buffer's end
      read_of(1, 5),
      read_of(3, 1000),        // small reads that walk on from the buffer
      seek_to(-10, SEEK_CUR),  // back into what was read
      read_of(2, 7),
      read_of(1, 200 * 1024),  // straight into memory
      seek_to(0, SEEK_SET),
      read_of(65536, 2),      // large items
      seek_to(-3, SEEK_END),  // a last item only partly there
      read_of(2, 2),
      read_of(1, 1),           // at the end: nothing
      seek_to(100, SEEK_END),  // past the end is allowed
      read_of(1, 1),
      seek_to(-1, SEEK_SET),  // before the start is refused
      seek_to(-800 * 1024, SEEK_CUR),
      seek_to(1, 99),  // an unknown origin is refused
      read_of(0, 4),   // reads of nothing
      read_of(4, 0),
      seek_to(5, SEEK_SET),
      read_of(1, 1),
  };
  for (std::size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    expect_same(calls[i], "call " + std::to_string(i));
  }
}

TEST_F(CheckedReading, GivesWhatStdioGivesOverALongWalkOfMixedCalls) {
  open(600 * 1024 + 17);
  std::uint32_t state = 7;
  auto next = [&state](std::uint32_t below) {
    state = state * 1664525 + 1013904223;
    return (state >> 8) % below;
  };
  for (int i = 0; i < 4000; ++i) {
    const std::uint32_t choice = next(10);
    Call call;
    if (choice < 6) {
      call = read_of(1 + next(4), next(choice < 5 ? 64 : 40000));
    } else if (choice < 9) {
      call = seek_to(long(next(2 * 620 * 1024)) - 10 * 1024, choice == 6 ? SEEK_SET : SEEK_CUR);
      if (choice == 8) call.a = long(next(2 * 4096)) - 4096;
    } else {
      call = seek_to(-long(next(4096)), SEEK_END);
    }
    expect_same(call, "call " + std::to_string(i));
    if (HasFailure()) break;
  }
}

TEST_F(CheckedReading, FlagsShortReadsReadsAtTheEndAndRefusedSeeks) {
  open(10);
  unsigned char bytes[16];
  ASSERT_EQ(io_.read_proc(bytes, 1, 10, &checked_), 10u);
  EXPECT_FALSE(checked_.read_came_short || checked_.read_got_nothing || checked_.seek_failed);

  ASSERT_EQ(io_.seek_proc(&checked_, 7, SEEK_SET), 0);
  EXPECT_EQ(io_.read_proc(bytes, 2, 2, &checked_), 1u);  // three bytes were there for four
  EXPECT_TRUE(checked_.read_came_short);
  EXPECT_FALSE(checked_.read_got_nothing);

  EXPECT_EQ(io_.read_proc(bytes, 1, 1, &checked_), 0u);
  EXPECT_TRUE(checked_.read_got_nothing);
  EXPECT_FALSE(checked_.seek_failed);

  EXPECT_NE(io_.seek_proc(&checked_, -1, SEEK_SET), 0);
  EXPECT_TRUE(checked_.seek_failed);
  EXPECT_EQ(io_.tell_proc(&checked_), 10);  // a refused seek leaves the position alone

  ASSERT_TRUE(rewind_checked_stream(checked_));
  EXPECT_FALSE(checked_.read_came_short || checked_.read_got_nothing || checked_.seek_failed);
  EXPECT_EQ(io_.read_proc(bytes, 1, 1, &checked_), 1u);
  EXPECT_EQ(bytes[0], static_cast<unsigned char>(numbered_bytes(10)[0]));
}

TEST_F(CheckedReading, AReadIntoNoMemoryGetsNothing) {
  open(1000);
  unsigned char byte;
  ASSERT_EQ(io_.read_proc(&byte, 1, 1, &checked_), 1u);  // the rest of the file is buffered now
  // A decoder whose allocation failed reads into a null pointer.
  EXPECT_EQ(io_.read_proc(nullptr, 1, 500, &checked_), 0u);
  EXPECT_EQ(io_.read_proc(nullptr, 1, 0xfffffff0u, &checked_), 0u);
  EXPECT_TRUE(checked_.read_got_nothing);
  EXPECT_EQ(io_.tell_proc(&checked_), 1);
}

TEST_F(CheckedReading, ReadsTheFileAsItIsAfterARewind) {
  open(1000);
  unsigned char byte;
  ASSERT_EQ(io_.read_proc(&byte, 1, 1, &checked_), 1u);
  write_file(folder_.file("input"), std::string(1000, 'x'));  // the same file, rewritten
  ASSERT_TRUE(rewind_checked_stream(checked_));
  ASSERT_EQ(io_.read_proc(&byte, 1, 1, &checked_), 1u);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
