// PCX (ZSoft Paintbrush).
#include <algorithm>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr long kHeaderBytes = 128;

struct PcxLayout {
  bool eight_bit = false;  // one plane of 8 bits; the decoder makes other images 1-, 4- or 24-bit
  bool run_length = false;
  std::uint64_t line_bytes = 0;  // bytes per line of all planes
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

bool pcx_layout(FileBytes& file, PcxLayout& layout) {
  unsigned char header[kHeaderBytes];
  if (!file.read_at(0, header, sizeof header)) return false;
  const unsigned left = little_endian_16(header + 4), top = little_endian_16(header + 6);
  const unsigned right = little_endian_16(header + 8), bottom = little_endian_16(header + 10);
  if (left >= right || top >= bottom) return false;
  layout.eight_bit = header[3] == 8 && header[65] == 1;
  layout.run_length = header[2] == 1;
  layout.line_bytes = std::uint64_t(little_endian_16(header + 66)) * header[65];
  layout.width = right - left + 1;
  layout.height = bottom - top + 1;
  return true;
}

// The bitmap is as wide as the window, whatever the bytes per line.
std::uint64_t pcx_decoded_bytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t line_bytes) {
  return times(std::max(line_bytes, width), height);
}

// The decoder reads uncompressed files (encoding 0) wrongly: it consumes twice a line's bytes, less
// one, for each line, so their pixels come out shifted and mixed with the next lines' or the
// palette's (a 16 x 16 picture gets threshold 112 instead of 127). Those of 8 bits are refused as
// damaged.
//
// The run-length decoder ends a run at the end of each line and drops the rest of it, decodes a
// cut file from the stale end of its read-ahead block, and looks for the palette of an 8-bit image
// in the file's last 769 bytes (a 0x0C mark and 256 colours). A whole file holds every line's
// bytes in runs that end with the line, then its palette, or nothing at all. A run of count 0
// (0xC0) is none to independent decoders, while this one repeats its byte to the line's end; and a
// window wider than the line gets pixels that no line holds. Neither is in a whole file. Images of
// other kinds, whatever their encoding, are left to the header-only load and the gate, which
// refuse them undecoded.
bool pcx_runs_fill_the_lines(FileBytes& file, const PcxLayout& layout) {
  if (!layout.eight_bit) return true;
  if (!layout.run_length) return false;
  if (layout.line_bytes < layout.width) return false;
  file.seek_to(kHeaderBytes);
  for (std::uint64_t y = 0; y < layout.height; ++y) {
    for (std::uint64_t x = 0; x < layout.line_bytes;) {
      const int code = file.next_byte();
      if (code < 0) return false;
      std::uint64_t count = 1;
      if ((code & 0xC0) == 0xC0) {
        count = code & 0x3F;
        if (count == 0 || file.next_byte() < 0) return false;
      }
      if (count > layout.line_bytes - x) return false;
      x += count;
    }
  }
  const std::int64_t pixels_end = file.position();
  const std::int64_t file_end = std::int64_t(file.size());
  unsigned char mark = 0;
  const std::int64_t palette_at = file_end - 769;
  const bool palette =
      palette_at >= pixels_end && file.read_at(palette_at, &mark, 1) && mark == 0x0C;
  return palette || pixels_end == file_end;
}

}  // namespace

// A 2-byte run stands for 63 bytes at most.
FormatLook pcx_look(FileBytes& file) {
  FormatLook look;
  // The run-length decoder reads ahead in 2 KB blocks, so the last read of a whole file comes up
  // short too and a cut one never reads nothing: cuts are found by walking the runs instead.
  look.cut_sign = CutSign::kNone;
  PcxLayout layout;
  if (!pcx_layout(file, layout)) {  // the decoder refuses it
    look.capacity = no_capacity_bound();
    return look;
  }
  look.capacity = holds_at_most(times(file.size(), kPcxRunBytes) / 2);
  look.capacity.decoded_bytes = pcx_decoded_bytes;
  look.capacity.layout = layout.line_bytes;
  look.safe_to_decode = pcx_runs_fill_the_lines(file, layout);
  return look;
}
