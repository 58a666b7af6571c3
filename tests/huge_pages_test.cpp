// Huge pages: advice only for whole 2 MiB pages, and a heap readied so that the decoder's bitmap,
// allocated and cleared inside the library, lands in memory advised for them. What the system then
// grants depends on its free memory at the moment, so the tests check the advice, not the pages.
#include "tool/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What this process's memory map says of the mapping that holds `address`: its bounds, and
// whether huge pages were asked for it (the "hg" flag). Whether the system then granted them
// depends on its free memory at that moment, which a test cannot count on.
struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  bool huge_pages_advised = false;
};
Mapping mapping_at(const void* address) {
  std::ifstream maps("/proc/self/smaps");
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
  Mapping found;
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
      if (inside) found.begin = begin, found.end = end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found.huge_pages_advised = (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return found;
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
  EXPECT_FALSE(mapping_at(start).huge_pages_advised);
  ASSERT_TRUE(advise_huge_pages(start, 4 * kHugePage));
  const Mapping advised = mapping_at(start);
  EXPECT_TRUE(advised.huge_pages_advised);
  EXPECT_EQ(advised.begin, reinterpret_cast<std::uintptr_t>(start));
  EXPECT_EQ(advised.end, reinterpret_cast<std::uintptr_t>(start + 4 * kHugePage));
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
    // The advice splits the heap's mapping: the advised part must hold most of the bitmap (all
    // its whole huge pages).
    const Mapping advised = mapping_at(bitmap + bytes / 2);
    _exit(advised.huge_pages_advised && advised.end - advised.begin >= bytes - kHugePage ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "too little of the bitmap is advised for huge pages";
}
#endif

}  // namespace
