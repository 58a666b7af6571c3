// The hand-over block: the first page of the memory that the decoding child shares with the
// parent, where the child says what it made, and the parent's check of what it says.
#ifndef BILEVELIZE_TOOL_HAND_OVER_H
#define BILEVELIZE_TOOL_HAND_OVER_H

#include <cstddef>
#include <cstdint>

// The first page of the memory shared with the child: what the child says about its output.
// Written by the child, so believed only as far as hand_over_describes_output allows.
struct HandOver {
  // kHandOverRendered, kHandOverDecoded, kHandOverRefused, or anything else: no outcome
  std::uint32_t outcome;
  std::uint32_t width, height, pitch;
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::int32_t threshold;    // of the rendered output, which the parent prints once it takes it
  std::uint32_t lines_lost;  // nonzero: a line the child printed could not be written
  std::uint32_t confinement_gaps;  // kGap* bits: steps of the confinement that failed
  // Decoded: where the source's first row starts in the child heap, in bytes from its start.
  std::uint64_t source_offset;
};
constexpr std::uint32_t kHandOverRendered = 0x52454e44;  // the output is complete
constexpr std::uint32_t kHandOverRefused = 0x52454655;  // the child printed why it refused the file
// The 8-bit source passed the gate and stays in the child heap, for the parent to threshold.
constexpr std::uint32_t kHandOverDecoded = 0x44454344;
// The steps of the confinement that can fail without ending the child, each noted in the block.
constexpr std::uint32_t kGapCapabilities = 1;   // capset: capabilities were kept
constexpr std::uint32_t kGapNewPrivileges = 2;  // PR_SET_NO_NEW_PRIVS: privileges can be gained
constexpr std::uint32_t kGapFilter = 4;  // the seccomp filter was not installed (not counted under
                                         // valgrind, which goes without it on purpose)

// True when `block` describes a complete 1-bit output that the parent can take over from the
// `capacity` bytes after it: rendered; width and height from 1 to INT32_MAX; the pitch of a 1-bit
// row of that width, padded to 32 bits; pitch times height within `capacity`; resolutions a
// bitmap can hold (at most INT32_MAX dots per metre); and a threshold from -1 to 254. A pure
// check of the trust boundary.
bool hand_over_describes_output(const HandOver& block, std::uint64_t capacity);

// True when `block` describes an 8-bit source that the parent can read in the `heap_size` bytes
// of the child heap: decoded; width and height from 1 to INT32_MAX; a pitch of at least the
// width; every row, pitch bytes each, from source_offset on, within the heap; and resolutions a
// bitmap can hold. A pure check of the trust boundary: the rows are any bytes the child left.
bool hand_over_describes_source(const HandOver& block, std::uint64_t heap_size);

// The size of the hand-over block: one page, so that the bits of the output start on the next one.
std::size_t hand_over_bytes();

#endif  // BILEVELIZE_TOOL_HAND_OVER_H
