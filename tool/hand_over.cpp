// The hand-over block's size and the parent's check of what the child wrote in it.
#include "tool/hand_over.h"

#include <unistd.h>

#include "tool/size_limits.h"

std::size_t hand_over_bytes() {
  static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));  // never fails on Linux
  return page;
}

bool hand_over_describes_output(const HandOver& block, std::uint64_t capacity) {
  return block.outcome == kHandOverRendered && block.width != 0 && block.height != 0 &&
         block.width <= INT32_MAX && block.height <= INT32_MAX &&
         block.pitch == bitmap_pitch(block.width, 1) &&
         std::uint64_t(block.pitch) * block.height <= capacity &&
         block.dots_per_meter_x <= INT32_MAX && block.dots_per_meter_y <= INT32_MAX &&
         block.threshold >= -1 && block.threshold <= 254;
}

bool hand_over_describes_source(const HandOver& block, std::uint64_t heap_size) {
  // Both factors are below 2^32, so their product cannot wrap.
  return block.outcome == kHandOverDecoded && block.width != 0 && block.height != 0 &&
         block.width <= INT32_MAX && block.height <= INT32_MAX && block.pitch >= block.width &&
         block.source_offset <= heap_size &&
         std::uint64_t(block.pitch) * block.height <= heap_size - block.source_offset &&
         block.dots_per_meter_x <= INT32_MAX && block.dots_per_meter_y <= INT32_MAX;
}
