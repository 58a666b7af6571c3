// What memory the process can still have, and what a bitmap needs of it.
#ifndef BILEVELIZE_SIZE_LIMITS_H
#define BILEVELIZE_SIZE_LIMITS_H

#include <cstdint>

// Bytes of memory that this process can still allocate and use without being killed: the least of
// the system's available memory, the control group's headroom and the process's address-space and
// data limits. UINT64_MAX when none of them can be read.
std::uint64_t memory_available();

// From now on, memory_available returns what it returns now: for a process that is about to lose
// the right to read /proc and /sys, where those figures come from.
void freeze_memory_available();

// Bytes that FreeImage needs for the pixels of a `width` x `height` bitmap of `bits_per_pixel`.
std::uint64_t bitmap_bytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel);

#endif  // BILEVELIZE_SIZE_LIMITS_H
