// CUT (Dr. Halo): an 8-byte header, then run-length encoded lines of 8-bit pixels, each ended by a
// zero count and followed by the next line's 2-byte length.
#include <cstdio>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// A 2-byte run stands for 127 pixels at most.
bool cut_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  return times(width, height) <= times(file_size, 127) / 2;
}

// The decoder counts pixels over the whole image, not per line: a zero count ends a line however
// few pixels it had (leaving the rest unset), and one more than the image has lines moves its
// row pointer below the bitmap. A whole file gives every line exactly its width, and ends its
// lines no more often than the image has lines.
bool cut_lines_are_whole(CheckedStream& input) {
  unsigned char header[8];  // width, height, and the first line's byte count in 4 bytes
  if (!read_at(input, 0, header, sizeof header)) return true;  // the decoder refuses it
  const std::uint64_t width = little_endian_16(header), height = little_endian_16(header + 2);
  if (width == 0 || height == 0) return true;
  std::FILE* stream = input.stream;
  std::uint64_t line = 0, x = 0;
  for (;;) {
    const int count = std::fgetc(stream);
    if (count == EOF) return false;
    if (count == 0) {
      if (x != width) return false;
      ++line;
      x = 0;
      std::fgetc(stream);  // the next line's byte count, which the decoder skips
      std::fgetc(stream);
      continue;
    }
    const std::uint64_t pixels = count & 0x7F;
    if (x + pixels > width) return false;
    const long data_bytes = (count & 0x80) ? 1 : long(pixels);
    if (std::fseek(stream, data_bytes - 1, SEEK_CUR) != 0 || std::fgetc(stream) == EOF)
      return false;
    x += pixels;
    // The decoder stops once it has every pixel, before the last line's zero count.
    if (line == height - 1 && x == width) return true;
  }
}

}  // namespace

FormatRules cut_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;
  rules.file_can_hold = cut_can_hold;
  rules.decoder_can_take = cut_lines_are_whole;
  return rules;
}
