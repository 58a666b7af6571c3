// GIF: the library has no header-only load for it, so the first frame's size is read here.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Header and logical screen descriptor, then the global colour table if there is one; extensions
// (0x21, a label, then sub-blocks) come before the first image descriptor (0x2C).
bool gif_header(CheckedStream& input, DeclaredImage& declared) {
  unsigned char screen[13];
  if (!read_at(input, 0, screen, sizeof screen)) return false;
  long offset = 13;
  if (screen[10] & 0x80) offset += 3L << ((screen[10] & 7) + 1);
  unsigned char block[10];
  while (read_at(input, offset, block, 1)) {
    if (block[0] == 0x2C) {
      if (!read_at(input, offset, block, sizeof block)) return false;
      declared.width = little_endian_16(block + 5);
      declared.height = little_endian_16(block + 7);
      return true;
    }
    if (block[0] != 0x21) return false;
    offset += 2;
    for (unsigned char length = 1; length != 0; offset += 1 + length) {
      if (!read_at(input, offset, &length, 1)) return false;
    }
  }
  return false;
}

// LZW codes of 3 bits or more, each standing for 4096 pixels at most.
bool gif_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  return times(width, height) <= times(file_size, 10923);
}

}  // namespace

FormatRules gif_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;
  rules.read_header = gif_header;
  rules.file_can_hold = gif_can_hold;
  return rules;
}
