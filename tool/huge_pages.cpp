// Huge pages through madvise, and a heap made ready to place the decoder's bitmap on them.
#include "tool/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;

// A smaller block holds at most three whole huge pages: too few faults saved to matter.
constexpr std::uint64_t kSmallestGainingBlock = std::uint64_t(8) << 20;

}  // namespace

bool advise_huge_pages(void* start, std::size_t bytes) {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t begin = (first + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (first + bytes) / kHugePageBytes * kHugePageBytes;
  if (bytes == 0 || end <= begin) return false;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
}

void offer_huge_pages_for_bitmap(std::uint64_t bytes) {
  if (bytes < kSmallestGainingBlock) return;
  // glibc gives large blocks mappings of their own, cleared by the caller before any advice
  // could reach them. From the heap, a block freed at its top is handed out again from the same
  // place, so the advice given to the block taken here holds for the bitmap.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  void* reserve = std::malloc(std::size_t(bytes));
  if (reserve == nullptr) return;
  advise_huge_pages(reserve, std::size_t(bytes));
  std::free(reserve);
}
