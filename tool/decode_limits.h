// Limits on the decoding child's memory and CPU time, set once the image's declared size is known.
#ifndef BILEVELIZE_DECODE_LIMITS_H
#define BILEVELIZE_DECODE_LIMITS_H

#include <cstdint>

// The hard CPU-time limit, in seconds, that enable_decode_limits sets for a `file_size`-byte
// input: the most that any decode of it may be given (an image of 64 Mi pixels, or the largest
// picture the file could hold at deflate's ratio, whichever is more), plus the second between
// SIGXCPU and the kill. The parent's deadline derives from it.
std::uint64_t most_decode_cpu_seconds(std::uint64_t file_size, bool under_valgrind);

// Makes limit_decoding take effect in this process from now on, measuring the memory it already
// maps as its starting point. Sets the hard CPU and address-space limits at once to the most that
// any decode of the `file_size`-byte input may be given (most_decode_cpu_seconds; four times the
// 8-bit bitmap of that picture, plus the 1-bit output and 256 MiB, but no more than the memory
// available admits), which limit_decoding can only lower; and, for identification and the look
// at the header, soft limits of 10 s of CPU time and an address space of what the process maps
// now, plus 256 MiB, plus 16 bytes for every byte of the input. The decoding child calls it before
// its filter, and then gives up the right to raise a hard limit. `under_valgrind`: the process
// runs under valgrind, which is far slower and maps memory of its own; every CPU limit is then 50
// times longer and the address space is not limited.
void enable_decode_limits(std::uint64_t file_size, bool under_valgrind);

// Called by the loader right before the pixel decoder runs, with the image's declared `width` and
// `height` in pixels (both 0 when the format shows no size before decoding). Once enabled, caps
// the process's address space at what it mapped at the start, plus four times the 8-bit bitmap
// (the bitmap and the decoder's working memory), plus the 1-bit output, plus 256 MiB; and its CPU
// time at 10 s plus 1 s for every 4 Mi pixels. An unknown size allows 20 s, and the address space
// that four times the largest 8-bit picture the file could hold at deflate's ratio (1032 bytes a
// byte) needs, plus 256 MiB. Both limits become hard ones, never above the hard limits in force.
// A known size large enough to gain also readies the heap to put the bitmap on huge pages
// (offer_huge_pages_for_bitmap). Does nothing before enable_decode_limits.
void limit_decoding(std::uint64_t width, std::uint64_t height);

#endif  // BILEVELIZE_DECODE_LIMITS_H
