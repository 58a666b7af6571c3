// Huge pages: advice only for whole 2 MiB pages, and a heap readied so that the decoder's bitmap,
// allocated and cleared inside the library, lands in memory advised for them. What the system then
// grants depends on its free memory at the moment, so the tests check the advice, not the pages.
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

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// True when this system hands out transparent huge pages on request.
bool huge_pages_on_request() {
  std::ifstream policy("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(policy)), std::istreambuf_iterator<char>());
  return text.find("[madvise]") != std::string::npos || text.find("[always]") != std::string::npos;
}

// Bytes of [begin, end) that lie in mappings of this process marked for huge pages (the "hg"
// flag of the memory map): the advice, which a range may hold over several mappings (the kernel
// keeps parts of a heap apart that grew at different times). Whether the system then granted the
// pages depends on its free memory at that moment, which a test cannot count on.
std::uint64_t advised_bytes(const void* begin, const void* end) {
  std::ifstream maps("/proc/self/smaps");
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end);
  std::uint64_t advised = 0, overlap = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t first = 0, last = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> first >> dash >> last && dash == '-') {
      const std::uintptr_t low = std::max(first, from), high = std::min(last, to);
      overlap = high > low ? high - low : 0;
    } else if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) {
      advised += overlap;
    }
  }
  return advised;
}

// A fresh mapping of `bytes` that starts on a huge-page boundary; released by the caller.
char* aligned_mapping(std::size_t bytes, char*& mapped) {
  mapped = static_cast<char*>(
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapped == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
  return mapped + ((kHugePage - start % kHugePage) % kHugePage);
}

TEST(HugePages, AreAskedForOnlyWhereAWholeHugePageFits) {
  char* mapped = nullptr;
  char* start = aligned_mapping(3 * kHugePage, mapped);
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(advise_huge_pages(start, 0));
  EXPECT_FALSE(advise_huge_pages(start, kHugePage - 1));
  EXPECT_FALSE(advise_huge_pages(start + 4096, kHugePage));  // straddles a boundary
  if (huge_pages_on_request()) {
    EXPECT_TRUE(advise_huge_pages(start + 4096, 2 * kHugePage));
    EXPECT_TRUE(advise_huge_pages(start, kHugePage));
  }
  munmap(mapped, 3 * kHugePage + kHugePage);
}

TEST(HugePages, AdvisedMemoryIsMarkedForThemInTheMemoryMap) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages on request here";
  char* mapped = nullptr;
  char* start = aligned_mapping(4 * kHugePage, mapped);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(advised_bytes(mapped, start + 5 * kHugePage), 0u);
  ASSERT_TRUE(advise_huge_pages(start + 4096, 3 * kHugePage));
  // Only the whole huge pages inside the range: the two after its first one.
  EXPECT_EQ(advised_bytes(mapped, start + 5 * kHugePage), 2 * kHugePage);
  EXPECT_EQ(advised_bytes(start + kHugePage, start + 3 * kHugePage), 2 * kHugePage);
  munmap(mapped, 5 * kHugePage);
}

#ifndef BILEVELIZE_SANITIZED  // the sanitizers bring allocators of their own
TEST(HugePages, TheBitmapAllocatedAfterTheOfferLandsOnThem) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages on request here";
  // The offer changes how this process allocates for good, so it is made in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::size_t bytes = 64u << 20;
    offer_huge_pages_for_bitmap(bytes);
    void* small = std::malloc(100);  // the decoder's own small allocations come first
    char* bitmap = static_cast<char*>(std::malloc(bytes + 32));
    if (small == nullptr || bitmap == nullptr) _exit(2);
    std::memset(bitmap, 0, bytes + 32);           // as the library clears a new bitmap
    asm volatile("" : : "r"(bitmap) : "memory");  // which the compiler must not leave out
    // The advice splits the heap's mapping: the advised part must hold the bitmap's whole huge
    // pages but perhaps the one that its small neighbour shares.
    _exit(advised_bytes(bitmap, bitmap + bytes) >= bytes - 2 * kHugePage ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "too little of the bitmap is advised for huge pages";
}
#endif

}  // namespace
