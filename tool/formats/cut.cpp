// CUT (Dr. Halo): an 8-byte header, then run-length encoded lines of 8-bit pixels, each ended by a
// zero count and followed by the next line's 2-byte length.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The decoder counts pixels over the whole image, not per line: a zero count ends a line however
// few pixels it had (leaving the rest unset), and one more than the image has lines moves its
// row pointer below the bitmap. A whole file gives every line exactly its width, and ends its
// lines no more often than the image has lines.
bool cut_lines_are_whole(FileBytes& file) {
  unsigned char header[8];  // width, height, and the first line's byte count in 4 bytes
  if (!file.read_at(0, header, sizeof header)) return true;  // the decoder refuses it
  const std::uint64_t width = little_endian_16(header), height = little_endian_16(header + 2);
  if (width == 0 || height == 0) return true;
  file.seek_to(sizeof header);
  std::uint64_t line = 0, x = 0;
  for (;;) {
    const int count = file.next_byte();
    if (count < 0) return false;
    if (count == 0) {
      if (x != width) return false;
      ++line;
      x = 0;
      file.next_byte();  // the next line's byte count, which the decoder skips
      file.next_byte();
      continue;
    }
    const std::uint64_t pixels = count & 0x7F;
    if (x + pixels > width) return false;
    const long data_bytes = (count & 0x80) ? 1 : long(pixels);
    if (!file.skip(data_bytes - 1) || file.next_byte() < 0) return false;
    x += pixels;
    // The decoder stops once it has every pixel, before the last line's zero count.
    if (line == height - 1 && x == width) return true;
  }
}

}  // namespace

// A 2-byte run stands for 127 pixels at most.
FormatLook cut_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = holds_at_most(times(file.size(), kCutRunPixels) / 2);
  look.safe_to_decode = cut_lines_are_whole(file);
  return look;
}
