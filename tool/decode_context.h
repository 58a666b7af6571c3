// What a load needs to know about the process it runs in.
#ifndef BILEVELIZE_TOOL_DECODE_CONTEXT_H
#define BILEVELIZE_TOOL_DECODE_CONTEXT_H

#include <FreeImage.h>

#include <cstdint>
#include <optional>

struct DecodeLimits;  // tool/decode_limits.h
struct HugePageRoom;  // tool/huge_pages.h

// What a load needs to know about the process it runs in: the decoding child, a test and the fuzz
// target each pass their own, and nothing of it is kept between loads. The default is a process
// that is neither limited nor confined.
struct DecodeContext {
  // Limits that the loader lowers to the image's believed size right before its pixels are
  // decoded (limit_decoding); nullptr leaves the process's limits as they are. Borrowed.
  const DecodeLimits* limits = nullptr;
  // Stops a decoder that loops at the end of the file or without progress (CheckedStream's
  // stop_looping_decoder, which must not return) after this many visits in a row; nullptr: never.
  void (*stop_looping_decoder)() = nullptr;
  unsigned visits_without_progress_allowed = 0;
  // The bytes of memory the loader may count on, measured before the process lost the right to
  // read where that figure comes from; empty: measured when needed (memory_available).
  std::optional<std::uint64_t> memory_available;
  // What the system offered of huge pages, measured where the process could still read it: the
  // decoder's bitmap goes on them where they pay (place_bitmap_pages); nullptr leaves the
  // allocator as it is. Borrowed.
  const HugePageRoom* huge_pages = nullptr;
  // Where threshold_into_output renders: a 1-bit `width` x `height` bitmap that stays owned by
  // `output_room` (do not unload it), or nullptr when it cannot be had.
  FIBITMAP* (*make_output)(void* output_room, unsigned width, unsigned height) = nullptr;
  // Offered the gated 8-bit source before its threshold is chosen: true when `output_room` keeps
  // it where it is, for the parent to threshold (threshold_into_output then leaves it loaded and
  // returns kThresholdLeftToParent); nullptr, or false: it is thresholded here.
  bool (*keep_source)(void* output_room, FIBITMAP* source) = nullptr;
  void* output_room = nullptr;
};

#endif  // BILEVELIZE_TOOL_DECODE_CONTEXT_H
