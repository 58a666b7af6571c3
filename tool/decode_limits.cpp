// The memory and CPU-time limits of the decoding child.
#include "tool/decode_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

bool enabled = false;
std::uint64_t mapped_at_start = 0;

std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  const long page = sysconf(_SC_PAGESIZE);
  return statm >> pages && page > 0 ? pages * std::uint64_t(page) : 0;
}

#ifndef BILEVELIZE_ADDRESS_SANITIZER
constexpr std::uint64_t kMargin = std::uint64_t(256) << 20;

// Lowers both limits of `resource` to `value`, never raising them.
void lower_limit(int resource, std::uint64_t value) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0) return;
  const rlim_t wanted = value >= RLIM_INFINITY ? RLIM_INFINITY : rlim_t(value);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_cur);
  limit.rlim_max = wanted;
  setrlimit(resource, &limit);
}
#endif

}  // namespace

void enable_decode_limits() {
  enabled = true;
  mapped_at_start = mapped_bytes();
  // Until the size is known, identification and the look at the header get the base time.
  rlimit cpu;
  if (getrlimit(RLIMIT_CPU, &cpu) == 0 &&
      (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > kBaseCpuSeconds)) {
    cpu.rlim_cur = kBaseCpuSeconds;
    setrlimit(RLIMIT_CPU, &cpu);
  }
}

void limit_decoding(std::uint64_t width, std::uint64_t height) {
  if (!enabled) return;
  const bool known = width != 0 && height != 0;
  const std::uint64_t pixels = known ? width * height : 0;
  // The CPU limit's soft value sends SIGXCPU; one second later the hard one kills.
  const std::uint64_t seconds =
      known ? kBaseCpuSeconds + pixels / kPixelsPerCpuSecond : kUnknownSizeCpuSeconds;
  rlimit cpu;
  if (getrlimit(RLIMIT_CPU, &cpu) == 0 &&
      (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > seconds + 1)) {
    cpu.rlim_cur = seconds;
    cpu.rlim_max = seconds + 1;
    setrlimit(RLIMIT_CPU, &cpu);
  }
#ifndef BILEVELIZE_ADDRESS_SANITIZER
  if (known) {
    // Images this large were refused for memory before; the cap only keeps the sum from wrapping.
    const std::uint64_t source = std::min(bitmap_bytes(width, height, 8), std::uint64_t(1) << 56);
    lower_limit(RLIMIT_AS, mapped_at_start + 4 * source + source / 8 + kMargin);
  }
#endif
}
