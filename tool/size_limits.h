// What memory the process can still have, and what a bitmap needs of it.
#ifndef BILEVELIZE_SIZE_LIMITS_H
#define BILEVELIZE_SIZE_LIMITS_H

#include <cstdint>
#include <string>

// The first 64 KiB of a small file of the kernel's (/proc, /sys), read with plain system calls;
// empty when it cannot be read.
std::string read_small_file(const std::string& path);

// Bytes of memory that this process can still allocate and use without being killed: the least of
// the system's available memory, the control group's headroom and the process's address-space and
// data limits, and the cap of cap_memory_available. UINT64_MAX when none of them can be read.
// With `unmapped`, as a process would see it that has that many bytes of shared mappings fewer in
// its address space (a child that unmaps them before it decodes, tool/child_heap.h).
std::uint64_t memory_available(std::uint64_t unmapped = 0);

// The system's share of memory_available: its available memory and swap and the control group's
// headroom (/proc/meminfo and the group's files), which mappings that nothing has touched yet
// leave as they are. UINT64_MAX when none of them can be read.
std::uint64_t system_memory_headroom();

// memory_available with the system's share given, as system_memory_headroom read it: the process's
// own limits are read now. For a caller that needs the figure before and after it maps memory.
std::uint64_t memory_available_within(std::uint64_t system_headroom, std::uint64_t unmapped = 0);

// From now on memory_available says at most `bytes` (UINT64_MAX: no cap): the share of memory
// that this process's decodes may believe where others decode beside it (tool/memory_share.h).
void cap_memory_available(std::uint64_t bytes);

// Bytes of this process's address space now (what an address-space limit counts); 0 when it
// cannot be read.
std::uint64_t mapped_bytes();

// Bytes of one row of a `width`-pixel bitmap of `bits_per_pixel` as FreeImage lays it out: padded
// to 32 bits. Saturates instead of wrapping.
std::uint64_t bitmap_pitch(std::uint64_t width, unsigned bits_per_pixel);

// Bytes that FreeImage needs for the pixels of a `width` x `height` bitmap of `bits_per_pixel`.
std::uint64_t bitmap_bytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel);

#endif  // BILEVELIZE_SIZE_LIMITS_H
