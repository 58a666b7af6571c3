// The memory and CPU-time limits of the decoding child.
#include "tool/decode_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "tool/child_heap.h"
#include "tool/formats/file_bytes.h"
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

constexpr std::uint64_t kPixelsPerCpuSecond = std::uint64_t(4) << 20;
constexpr std::uint64_t kUnknownSizeCpuSeconds = 20;
// Valgrind runs code some fifty times slower, and maps its own memory into the process.
constexpr std::uint64_t kValgrindSlowdown = 50;
constexpr std::uint64_t kMargin = std::uint64_t(256) << 20;
constexpr std::uint64_t kHeaderBytesPerFileByte = 16;

// Files are counted up to this size, so that products of their size cannot wrap.
constexpr std::uint64_t kLargestFileCounted = std::uint64_t(1) << 40;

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

void set_address_space_limit(const DecodeLimits& limits, std::uint64_t soft,
                             std::uint64_t hard = RLIM_INFINITY) {
#ifndef BILEVELIZE_ADDRESS_SANITIZER
  if (limits.limit_address_space) set_limit(RLIMIT_AS, soft, hard);
#else
  (void)limits;
  (void)soft;
  (void)hard;
#endif
}

// The most pixels that any decode of a `file_size`-byte file may be believed to hold: an image of
// the allowance, or the largest picture the file could hold at the loosest bound of any format,
// whichever is more.
std::uint64_t most_believed_pixels(std::uint64_t file_size) {
  return std::max(kUnboundedFeatureAllowancePixels,
                  std::min(file_size, kLargestFileCounted) * kMostPixelsPerFileByte);
}

// The most address space any decode of a `file_size`-byte file may be given, beyond what the
// process mapped at the start: four times the 8-bit bitmap of the most pixels it may be believed
// to hold, plus the most working memory a decoder keeps beside it, the 1-bit output and the
// margin; never more than a decode of the largest image that `memory` (the memory available)
// admits would get.
std::uint64_t most_decode_address_space(std::uint64_t file_size, std::uint64_t memory) {
  const std::uint64_t picture = bitmap_bytes(most_believed_pixels(file_size), 1, 8);
  const std::uint64_t admitted = std::min(memory, std::uint64_t(1) << 56);
  const std::uint64_t source = std::min(picture, admitted);
  const std::uint64_t output =
      std::min(bitmap_bytes(most_believed_pixels(file_size), 1, 1), admitted);
  return plus(4 * source + output + kMargin, times(source, kMostDecoderBytesPerPixel));
}

}  // namespace

std::uint64_t most_decode_cpu_seconds(std::uint64_t file_size, bool under_valgrind) {
  const std::uint64_t largest_picture = most_believed_pixels(file_size);
  const std::uint64_t seconds = std::max(
      kBaseDecodeCpuSeconds + largest_picture / kPixelsPerCpuSecond, kUnknownSizeCpuSeconds);
  // One second more: the soft limit sends SIGXCPU, the hard one a second later kills.
  return (under_valgrind ? kValgrindSlowdown : 1) * seconds + 1;
}

DecodeLimits enable_decode_limits(std::uint64_t file_size, std::uint64_t memory,
                                  bool under_valgrind) {
  DecodeLimits limits;
  limits.cpu_slowdown = under_valgrind ? kValgrindSlowdown : 1;
  limits.limit_address_space = !under_valgrind;
  // The child heap, mapped already, is memory that the decode may use: it counts as new.
  const std::uint64_t mapped = mapped_bytes();
  limits.mapped_at_start = mapped - std::min<std::uint64_t>(mapped, child_heap_mapped_bytes());
  limits.file_bytes = file_size;
  // Hard limits from the first byte: the most any decode of this file could be given, which
  // limit_decoding can lower and nothing in the process can raise. Identification and the look at
  // the header need little: their soft limits are the base time, and memory in proportion to the
  // file.
  const std::uint64_t most_seconds = most_decode_cpu_seconds(file_size, under_valgrind);
  set_limit(RLIMIT_CPU, kBaseDecodeCpuSeconds * limits.cpu_slowdown, most_seconds);
  const std::uint64_t header_memory =
      kMargin + std::min(file_size, kLargestFileCounted) * kHeaderBytesPerFileByte;
  const std::uint64_t most_memory = std::max(header_memory, most_decode_address_space(file_size, memory));
  set_address_space_limit(limits, limits.mapped_at_start + header_memory,
                          limits.mapped_at_start + most_memory);
  return limits;
}

void limit_decoding(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                    std::uint64_t decoder_bytes_per_pixel) {
  const bool known = width != 0 && height != 0;
  // The CPU limit's soft value sends SIGXCPU; one second later the hard one kills.
  const std::uint64_t seconds =
      limits.cpu_slowdown * (known ? limits.base_cpu_seconds + width * height / kPixelsPerCpuSecond
                                   : kUnknownSizeCpuSeconds);
  set_limit(RLIMIT_CPU, seconds, seconds + 1);
  if (known) {
    // Images this large were refused for memory before; the cap only keeps the sum from wrapping.
    const std::uint64_t source = std::min(bitmap_bytes(width, height, 8), std::uint64_t(1) << 56);
    // The decoder's own memory a pixel, over the 8-bit bitmap's (a byte a pixel, rows padded).
    const std::uint64_t working =
        source * std::min(decoder_bytes_per_pixel, kMostDecoderBytesPerPixel);
    const std::uint64_t output = std::min(bitmap_bytes(width, height, 1), std::uint64_t(1) << 56);
    const std::uint64_t most = limits.mapped_at_start + 4 * source + working + output + kMargin;
    set_address_space_limit(limits, most, most);
  } else {
    // No size to go by: as much as the largest picture the file could hold at deflate's ratio.
    const std::uint64_t most =
        limits.mapped_at_start + kMargin +
        4 * std::min(limits.file_bytes, kLargestFileCounted) * kDeflateBytesPerByte;
    set_address_space_limit(limits, most, most);
  }
}
