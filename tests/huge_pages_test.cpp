// Huge pages for the decoder's bitmap: what the system offers, read from its own texts; which
// bitmaps go on them; and the heap readied so that the bitmap, allocated and cleared inside the
// library, lands in memory advised for them (or against them). What the system then grants depends
// on its free memory at the moment, so the tests check the advice, not the pages.
#include "tool/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// Two zones as /proc/buddyinfo gives them: free blocks of 4 KiB, 8 KiB ... 4 MiB.
const char kFreeBlocks[] =
    "Node 0, zone      DMA      1      0      0      0      0      0      0      0      1      1      3 \n"
    "Node 0, zone    Normal    256    128     64     32     16      8      4      2      1      5     10 \n";

TEST(HugePageRoom, IsReadFromThePolicyTheHugePageSizeAndTheFreeBlocks) {
  const HugePageRoom room =
      huge_page_room_of("always [madvise] never\n", "2097152\n", kFreeBlocks, 4096);
  EXPECT_TRUE(room.on_request);
  EXPECT_FALSE(room.to_everything);
  EXPECT_EQ(room.huge_bytes, 2 * kMiB);
  // Blocks of 2 MiB count once, of 4 MiB twice: DMA 1 + 2 * 3, Normal 5 + 2 * 10.
  EXPECT_EQ(room.free_huge, 7u + 25u);

  EXPECT_TRUE(huge_page_room_of("[always] madvise never", "2097152", "", 4096).to_everything);
  EXPECT_FALSE(huge_page_room_of("always madvise [never]", "2097152", kFreeBlocks, 4096).on_request);
  // Without a readable huge page size, nothing is offered.
  EXPECT_FALSE(huge_page_room_of("always [madvise] never", "", kFreeBlocks, 4096).on_request);
}

struct PlacementCase {
  const char* name;
  std::uint64_t bitmap_bytes;
  std::uint64_t free_huge;       // in 2 MiB pages
  bool on_request;
  bool huge;
};
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class BitmapPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(BitmapPlacement, GoesOnHugePagesOnlyWhereTheyPaid) {
  const PlacementCase& c = GetParam();
  HugePageRoom room;
  room.on_request = c.on_request;
  room.huge_bytes = 2 * kMiB;
  room.free_huge = c.free_huge;
  EXPECT_EQ(bitmap_pays_on_huge_pages(c.bitmap_bytes, room), c.huge);
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndStates, BitmapPlacement,
    testing::Values(
        // An A4 page at 300 dpi (8.7 MB), where the policy hands them out and enough blocks are
        // free; a bitmap just under 8 MiB; 32 MiB, 64 megapixels and a gigapixel never.
        PlacementCase{"a4", 8700000, 5000, true, true},
        PlacementCase{"a4_without_the_policy", 8700000, 5000, false, false},
        PlacementCase{"a4_with_too_few_blocks", 8700000, 4, true, false},
        PlacementCase{"a4_with_just_enough_blocks", 8700000, 5, true, true},
        PlacementCase{"just_under_8_mib", 8 * kMiB - 1, 5000, true, false},
        PlacementCase{"just_under_32_mib", 32 * kMiB - 1, 5000, true, true},
        PlacementCase{"32_mib", 32 * kMiB, 5000, true, false},
        PlacementCase{"64_mpx", 64 * kMiB, 5000, true, false},
        PlacementCase{"a_gigapixel", 1024 * kMiB, 5000, true, false}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

#ifndef BILEVELIZE_SANITIZED  // the sanitizers bring allocators of their own
// True when this system hands out transparent huge pages on request.
bool huge_pages_on_request() {
  std::ifstream policy("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(policy)), std::istreambuf_iterator<char>());
  return text.find("[madvise]") != std::string::npos || text.find("[always]") != std::string::npos;
}

// Bytes of [begin, end) that lie in mappings of this process whose memory map carries `flag`
// ("hg": advised for huge pages, "nh": against them). A range may span several mappings: the
// kernel keeps parts of a heap apart that grew at different times.
std::uint64_t flagged_bytes(const void* begin, const void* end, const std::string& flag) {
  std::ifstream maps("/proc/self/smaps");
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end);
  std::uint64_t flagged = 0, overlap = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t first = 0, last = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> first >> dash >> last && dash == '-') {
      const std::uintptr_t low = std::max(first, from), high = std::min(last, to);
      overlap = high > low ? high - low : 0;
    } else if (line.rfind("VmFlags:", 0) == 0 &&
               (line + " ").find(" " + flag + " ") != std::string::npos) {
      flagged += overlap;
    }
  }
  return flagged;
}

// In a child, since the heap changes for good: readies it for a bitmap of `bytes` in `room`, makes
// a small allocation (the decoder's own come first), then the bitmap, cleared as the library clears
// it. Exits 0 when all of the bitmap's whole huge pages but perhaps the one it shares with its
// small neighbour carry `flag`.
void expect_bitmap_flagged(const HugePageRoom& room, const char* flag, std::size_t bytes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    place_bitmap_pages(bytes, room);
    void* small = std::malloc(100);
    char* bitmap = static_cast<char*>(std::malloc(bytes + 32));
    if (small == nullptr || bitmap == nullptr) _exit(2);
    std::memset(bitmap, 0, bytes + 32);
    asm volatile("" : : "r"(bitmap) : "memory");  // which the compiler must not leave out
    _exit(flagged_bytes(bitmap, bitmap + bytes, flag) >= bytes - 2 * 2 * kMiB ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "too little of the bitmap is advised " << flag;
}

TEST(HugePages, TheBitmapAllocatedAfterThePlacementLandsOnAdvisedMemory) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages on request here";
  HugePageRoom room;
  room.on_request = true;
  room.huge_bytes = 2 * kMiB;
  room.free_huge = 100000;
  expect_bitmap_flagged(room, "hg", 16u << 20);
  // Where the policy gives huge pages to everything and they would not pay, the bitmap is kept
  // off them.
  room.to_everything = true;
  expect_bitmap_flagged(room, "nh", 64u << 20);
}

// Pages of [begin, end) that are mapped in this process now (mincore), whole pages only.
std::size_t mapped_pages(const char* begin, const char* end) {
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (last <= first) return 0;
  std::string resident((last - first) / page, '\0');
  if (mincore(reinterpret_cast<void*>(first), last - first,
              reinterpret_cast<unsigned char*>(&resident[0])) != 0) {
    return 0;
  }
  return std::size_t(std::count_if(resident.begin(), resident.end(), [](char c) { return c & 1; }));
}

TEST(HugePages, TheBitmapAllocatedAfterThePlacementFindsItsPagesMappedBeforeItIsCleared) {
  const std::size_t bytes = 64u << 20;  // off huge pages: the size alone rules them out
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    place_bitmap_pages(bytes, HugePageRoom());
    void* small = std::malloc(100);
    const char* bitmap = static_cast<const char*>(std::malloc(bytes + 32));
    if (small == nullptr || bitmap == nullptr) _exit(2);
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // All but the pages at its ends, which it may share with its neighbours or the heap's top.
    _exit(mapped_pages(bitmap, bitmap + bytes) + 2 >= bytes / page - 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the bitmap's pages were left to be faulted in one by one";
}
#endif

}  // namespace
