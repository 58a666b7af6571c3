// Limits on the size of an image, known before its pixels are decoded: what the file can hold at
// most, and what memory the process can still have.
#ifndef BILEVELIZE_SIZE_LIMITS_H
#define BILEVELIZE_SIZE_LIMITS_H

#include <FreeImage.h>

#include <cstdint>

#include "tool/checked_io.h"

// False when the file behind `input`, of `file_size` bytes and identified as `format`, cannot
// possibly decode to an 8-bit image of `width` x `height` pixels, because even the format's
// strongest compression could not fit that many pixels into the file. True where the format sets
// no such bound. May read `input` anywhere; the caller rewinds it.
bool file_can_hold(FREE_IMAGE_FORMAT format, std::uint64_t width, std::uint64_t height,
                   CheckedStream& input, std::uint64_t file_size);

// For a format whose decoder cannot read a header alone (GIF), reads the size of the first frame
// from the file itself into `width` and `height`. False when the format is not one of those, or
// the file does not show a size. May read `input` anywhere; the caller rewinds it.
bool frame_size_from_file(FREE_IMAGE_FORMAT format, CheckedStream& input, std::uint64_t& width,
                          std::uint64_t& height);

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
