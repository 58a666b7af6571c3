// The memory and CPU-time limits of the decoding child.
#include "tool/decode_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tool/huge_pages.h"
#include "tool/size_limits.h"

// Under AddressSanitizer the process maps terabytes of shadow memory, so an address-space limit
// would stop everything; the sanitizer's own allocation limits stand in for it.
#if defined(__SANITIZE_ADDRESS__)
#define BILEVELIZE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BILEVELIZE_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

constexpr std::uint64_t kBaseCpuSeconds = 10;
constexpr std::uint64_t kPixelsPerCpuSecond = std::uint64_t(4) << 20;
constexpr std::uint64_t kUnknownSizeCpuSeconds = 20;
// Valgrind runs code some fifty times slower, and maps its own memory into the process.
constexpr std::uint64_t kValgrindSlowdown = 50;
constexpr std::uint64_t kMargin = std::uint64_t(256) << 20;
constexpr std::uint64_t kHeaderBytesPerFileByte = 16;
constexpr std::uint64_t kDeflateRatio = 1032;  // the strongest of the general-purpose coders

bool enabled = false;
std::uint64_t cpu_slowdown = 1;
bool limit_address_space = true;
std::uint64_t mapped_at_start = 0;
std::uint64_t file_bytes = 0;

std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  const long page = sysconf(_SC_PAGESIZE);
  return statm >> pages && page > 0 ? pages * std::uint64_t(page) : 0;
}

// Sets the soft limit of `resource` to `soft`, and the hard one to `hard` unless that is
// RLIM_INFINITY; neither above the hard limit in force, which a process cannot raise.
void set_limit(int resource, std::uint64_t soft, std::uint64_t hard = RLIM_INFINITY) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0) return;
  const auto within = [&](std::uint64_t value) {
    return std::min<std::uint64_t>(value, limit.rlim_max);  // RLIM_INFINITY is the largest value
  };
  limit.rlim_cur = within(soft);
  if (hard != RLIM_INFINITY) limit.rlim_max = within(hard);
  setrlimit(resource, &limit);
}

void set_address_space_limit(std::uint64_t soft, std::uint64_t hard = RLIM_INFINITY) {
#ifndef BILEVELIZE_ADDRESS_SANITIZER
  if (limit_address_space) set_limit(RLIMIT_AS, soft, hard);
#else
  (void)soft;
  (void)hard;
#endif
}

}  // namespace

void enable_decode_limits(std::uint64_t file_size, bool under_valgrind) {
  enabled = true;
  cpu_slowdown = under_valgrind ? kValgrindSlowdown : 1;
  limit_address_space = !under_valgrind;
  mapped_at_start = mapped_bytes();
  file_bytes = file_size;
  // Identification and the look at the header need little: the base time, and memory in
  // proportion to the file.
  set_limit(RLIMIT_CPU, kBaseCpuSeconds * cpu_slowdown);
  set_address_space_limit(mapped_at_start + kMargin +
                          std::min(file_size, std::uint64_t(1) << 40) * kHeaderBytesPerFileByte);
}

void limit_decoding(std::uint64_t width, std::uint64_t height,
                    std::uint64_t decoder_bytes_per_pixel) {
  if (!enabled) return;
  const bool known = width != 0 && height != 0;
  // The CPU limit's soft value sends SIGXCPU; one second later the hard one kills.
  const std::uint64_t seconds =
      cpu_slowdown *
      (known ? kBaseCpuSeconds + width * height / kPixelsPerCpuSecond : kUnknownSizeCpuSeconds);
  set_limit(RLIMIT_CPU, seconds, seconds + 1);
  if (known) {
    // Images this large were refused for memory before; the cap only keeps the sum from wrapping.
    const std::uint64_t source = std::min(bitmap_bytes(width, height, 8), std::uint64_t(1) << 56);
    // The decoder's own memory a pixel, over the 8-bit bitmap's (a byte a pixel, rows padded).
    const std::uint64_t working = source * std::min<std::uint64_t>(decoder_bytes_per_pixel, 64);
    const std::uint64_t most = mapped_at_start + 4 * source + working + source / 8 + kMargin;
    set_address_space_limit(most, most);
    offer_huge_pages_for_bitmap(source);
  } else {
    // No size to go by: as much as the largest picture the file could hold at deflate's ratio.
    const std::uint64_t most = mapped_at_start + kMargin +
                               4 * std::min(file_bytes, std::uint64_t(1) << 40) * kDeflateRatio;
    set_address_space_limit(most, most);
  }
}
