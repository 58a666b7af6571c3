// Transparent huge pages for the decoder's bitmap: what the system offers, and the heap made ready.
#include "tool/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tool/size_limits.h"

namespace {

// A smaller block holds at most three whole huge pages: too few faults saved to matter.
constexpr std::uint64_t kSmallestGainingBitmap = std::uint64_t(8) << 20;
// Huge pages made an A4 page's bitmap cheaper in every state measured, and one of 64 MiB dearer
// in some (bench/README.md).
constexpr std::uint64_t kLargestGainingBitmap = std::uint64_t(32) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// Gives `advice` to the whole pages of `page_bytes` inside [start, start + bytes).
void advise(void* start, std::uint64_t bytes, std::uint64_t page_bytes, int advice) {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t begin = (first + page_bytes - 1) / page_bytes * page_bytes;
  const std::uintptr_t end = (first + bytes) / page_bytes * page_bytes;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

HugePageRoom huge_page_room_of(const std::string& policy, const std::string& huge_size,
                               const std::string& free_blocks, std::uint64_t page_bytes) {
  HugePageRoom room;
  std::istringstream size(huge_size);
  if (!(size >> room.huge_bytes) || page_bytes == 0 || room.huge_bytes < page_bytes)
    return HugePageRoom{};
  room.to_everything = policy.find("[always]") != std::string::npos;
  room.on_request = room.to_everything || policy.find("[madvise]") != std::string::npos;
  std::istringstream zones(free_blocks);
  for (std::string line; std::getline(zones, line);) {
    std::istringstream fields(line);
    std::string node, number, zone, name;
    if (!(fields >> node >> number >> zone >> name) || zone != "zone") continue;
    std::uint64_t blocks = 0, block_bytes = page_bytes;
    for (; fields >> blocks; block_bytes *= 2) {
      if (block_bytes >= room.huge_bytes) {
        room.free_huge += blocks * (block_bytes / room.huge_bytes);
      }
    }
  }
  return room;
}

HugePageRoom read_huge_page_room() {
  const long page = sysconf(_SC_PAGESIZE);
  return huge_page_room_of(read_small_file("/sys/kernel/mm/transparent_hugepage/enabled"),
                           read_small_file("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"),
                           read_small_file("/proc/buddyinfo"), page > 0 ? std::uint64_t(page) : 0);
}

bool bitmap_pays_on_huge_pages(std::uint64_t bytes, const HugePageRoom& room) {
  if (!room.on_request || room.huge_bytes == 0) return false;
  if (bytes < kSmallestGainingBitmap || bytes >= kLargestGainingBitmap) return false;
  const std::uint64_t huge_pages = (bytes + room.huge_bytes - 1) / room.huge_bytes;
  return room.free_huge >= huge_pages;
}

void place_bitmap_pages(std::uint64_t bytes, const HugePageRoom& room) {
  if (bytes < kSmallestGainingBitmap) return;
  const bool huge = bitmap_pays_on_huge_pages(bytes, room);
  // glibc gives large blocks mappings of their own, cleared by the caller before any advice
  // could reach them. From the heap, a block freed at its top is handed out again from the same
  // place, so what is done to the block taken here holds for the bitmap.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  void* reserve = std::malloc(std::size_t(bytes));
  if (reserve == nullptr) return;
  if (huge) {
    advise(reserve, bytes, room.huge_bytes, MADV_HUGEPAGE);
  } else if (room.to_everything) {
    advise(reserve, bytes, room.huge_bytes, MADV_NOHUGEPAGE);
  }
  // Its pages mapped in one call, which costs a fault's entry and exit less for each of them than
  // the library's clearing would pay; they stay, freed, for the bitmap. A kernel without the call
  // leaves them to those faults.
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) advise(reserve, bytes, std::uint64_t(page), MADV_POPULATE_WRITE);
  std::free(reserve);
}
