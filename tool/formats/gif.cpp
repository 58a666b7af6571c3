// GIF: the library has no header-only load for it, so the first frame's size is read here.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The first image descriptor (0x2C, 10 bytes): after the header and logical screen descriptor,
// the global colour table if there is one, and extensions (0x21, a label, then sub-blocks).
bool gif_first_image(FileBytes& file, unsigned char (&descriptor)[10]) {
  unsigned char screen[13];
  if (!file.read_at(0, screen, sizeof screen)) return false;
  long offset = 13;
  if (screen[10] & 0x80) offset += 3L << ((screen[10] & 7) + 1);
  while (file.read_at(offset, descriptor, 1)) {
    if (descriptor[0] == 0x2C) return file.read_at(offset, descriptor, sizeof descriptor);
    if (descriptor[0] != 0x21) return false;
    offset += 2;
    for (unsigned char length = 1; length != 0; offset += 1 + length) {
      if (!file.read_at(offset, &length, 1)) return false;
    }
  }
  return false;
}

// The decoder fills only the first row of an interlaced image of 2 to 4 rows, leaving the others
// as they were allocated, so such files are refused as damaged; with one row, and from 5 rows on,
// it decodes interlaced images exactly.
bool gif_rows_decodable(const unsigned char (&descriptor)[10]) {
  const bool interlaced = (descriptor[9] & 0x40) != 0;
  const unsigned height = little_endian_16(descriptor + 7);
  return !interlaced || height < 2 || height > 4;
}

}  // namespace

// The first frame's size is the declared one; without a first image the decoder judges the file.
FormatLook gif_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = holds_at_most(times(file.size(), kGifLzwPixelsPerByte));
  unsigned char descriptor[10];
  if (!gif_first_image(file, descriptor)) return look;
  look.header_read = true;
  look.declared.width = little_endian_16(descriptor + 5);
  look.declared.height = little_endian_16(descriptor + 7);
  look.decoder_can_take = gif_rows_decodable(descriptor);
  return look;
}
