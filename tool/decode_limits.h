// Limits on the decoding child's memory and CPU time, set once the image's declared size is known.
#ifndef BILEVELIZE_DECODE_LIMITS_H
#define BILEVELIZE_DECODE_LIMITS_H

#include <cstdint>

#include "tool/formats/expansion_bounds.h"

// The hard CPU-time limit, in seconds, that enable_decode_limits sets for a `file_size`-byte
// input: the most that any decode of it may be given (an image of 64 Mi pixels, or the largest
// picture the file could hold at kMostPixelsPerFileByte, whichever is more), plus the second
// between SIGXCPU and the kill. The parent's deadline derives from it.
std::uint64_t most_decode_cpu_seconds(std::uint64_t file_size, bool under_valgrind);

// The CPU time, in seconds, that any decode gets before its pixels count, and that identification
// and the look at the header get.
constexpr std::uint64_t kBaseDecodeCpuSeconds = 10;

// The figures that limit_decoding goes by, from enable_decode_limits.
struct DecodeLimits {
  std::uint64_t cpu_slowdown = 1;     // every CPU limit is this many times longer
  bool limit_address_space = true;    // false: the address space is left unlimited
  std::uint64_t mapped_at_start = 0;  // bytes the process mapped when the limits were set
  std::uint64_t file_bytes = 0;       // the input's size
  std::uint64_t base_cpu_seconds = kBaseDecodeCpuSeconds;  // of a decode, before its pixels count
};

// Sets the hard CPU and address-space limits of this process at once to the most that any decode
// of the `file_size`-byte input may be given (most_decode_cpu_seconds; four times the 8-bit bitmap
// of that picture, plus the 1-bit output and 256 MiB, but no more than `memory`, the bytes that
// memory_available gives, admits), which limit_decoding can only lower; and, for identification and the look at the
// header, soft limits of 10 s of CPU time and an address space of what the process maps now, plus
// 256 MiB, plus 16 bytes for every byte of the input. Returns the figures for limit_decoding, the
// memory the process maps now as their starting point. The decoding child calls it before its
// filter, and then gives up the right to raise a hard limit. `under_valgrind`: the process runs
// under valgrind, which is far slower and maps memory of its own; every CPU limit is then 50 times
// longer and the address space is not limited.
DecodeLimits enable_decode_limits(std::uint64_t file_size, std::uint64_t memory,
                                  bool under_valgrind);

// The most pixels that the loader believes a header declares where a feature of the format has no
// bound in bytes (a run-length BMP that ends its picture early or skips with deltas, the tail of an
// arithmetic-coded JPEG scan, JPEG 2000 code blocks left empty, a TIFF codec of no known ratio): a
// larger picture that the file's bytes could not hold otherwise is refused as damaged. 64 Mi
// pixels; an A4 page is 35 million pixels at 600 dpi. A decode that the allowance lets through
// gets the memory and CPU time that limit_decoding gives a picture of its size.
constexpr std::uint64_t kUnboundedFeatureAllowancePixels = std::uint64_t(64) << 20;

// The most pixels that any format's bound lets one byte of a file hold: TIFF's ZSTD codec
// (tool/formats/expansion_bounds.h). The child's hard limits, set before the format is known,
// allow for a picture that large.
constexpr std::uint64_t kMostPixelsPerFileByte = kZstdBytesPerByte;

// The most working memory a pixel that any format's decoder keeps beside the 8-bit bitmap: JPEG
// 2000's codec holds every sample as a 32-bit integer. limit_decoding counts no more than this.
constexpr std::uint64_t kMostDecoderBytesPerPixel = 4;

// Called by the loader right before the pixel decoder runs, with the image's `width` and `height`
// in pixels as far as the file was found able to hold them (both 0 when the format shows no size
// before decoding), and `decoder_bytes_per_pixel`, the memory that the format's decoder keeps for
// each pixel beside the usual (4 for JPEG 2000, whose codec holds every sample as a 32-bit
// integer). Caps the process's address space at what it mapped when `limits` were set, plus four
// times the 8-bit bitmap (the bitmap and the decoder's usual working memory), plus
// `decoder_bytes_per_pixel` a pixel, plus the 1-bit output, plus 256 MiB; and its CPU time at the
// base time of `limits` (10 s) plus 1 s for every 4 Mi pixels. An unknown size allows 20 s, and
// the address space that four times the largest 8-bit picture the file could hold at deflate's
// ratio (1032 bytes a byte) needs, plus 256 MiB. Both limits become hard ones, never above the
// hard limits in force.
void limit_decoding(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                    std::uint64_t decoder_bytes_per_pixel = 0);

#endif  // BILEVELIZE_DECODE_LIMITS_H
