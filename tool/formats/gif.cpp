// GIF: the library has no header-only load for it, so the first frame's size is read here.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The first image descriptor (0x2C, 10 bytes): after the header and logical screen descriptor,
// the global colour table if there is one, and extensions (0x21, a label, then sub-blocks).
bool gif_first_image(CheckedStream& input, unsigned char (&descriptor)[10]) {
  unsigned char screen[13];
  if (!read_at(input, 0, screen, sizeof screen)) return false;
  long offset = 13;
  if (screen[10] & 0x80) offset += 3L << ((screen[10] & 7) + 1);
  while (read_at(input, offset, descriptor, 1)) {
    if (descriptor[0] == 0x2C) return read_at(input, offset, descriptor, sizeof descriptor);
    if (descriptor[0] != 0x21) return false;
    offset += 2;
    for (unsigned char length = 1; length != 0; offset += 1 + length) {
      if (!read_at(input, offset, &length, 1)) return false;
    }
  }
  return false;
}

bool gif_header(CheckedStream& input, DeclaredImage& declared) {
  unsigned char descriptor[10];
  if (!gif_first_image(input, descriptor)) return false;
  declared.width = little_endian_16(descriptor + 5);
  declared.height = little_endian_16(descriptor + 7);
  return true;
}

// The decoder fills only the first row of an interlaced image of 2 to 4 rows, leaving the others
// as they were allocated, so such files are refused as damaged; with one row, and from 5 rows on,
// it decodes interlaced images exactly.
bool gif_rows_decodable(CheckedStream& input) {
  unsigned char descriptor[10];
  if (!gif_first_image(input, descriptor)) return true;  // the decoder judges it
  const bool interlaced = (descriptor[9] & 0x40) != 0;
  const unsigned height = little_endian_16(descriptor + 7);
  return !interlaced || height < 2 || height > 4;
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
  rules.decoder_can_take = gif_rows_decodable;
  return rules;
}
