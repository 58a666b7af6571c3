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

// The decoder makes a 1- or 4-bit image where the image's colour table, or without one the
// global table, has at most 16 entries, and an 8-bit image otherwise (no table at all too).
bool gif_makes_8bit(unsigned char screen_flags, const unsigned char (&descriptor)[10]) {
  const unsigned char flags = (descriptor[9] & 0x80) != 0 ? descriptor[9] : screen_flags;
  return (flags & 0x80) == 0 || (flags & 7) + 1 > 4;
}

// The decoder fills only the first row of an interlaced image of 2 to 4 rows, leaving the others
// as they were allocated, so such files are refused as damaged; with one row, and from 5 rows on,
// it decodes interlaced images exactly. (Images of another kind are refused undecoded anyway.)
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
  unsigned char screen_flags = 0;
  look.declared.can_be_8bit =
      file.read_at(10, &screen_flags, 1) && gif_makes_8bit(screen_flags, descriptor);
  look.decoder_can_take = !look.declared.can_be_8bit || gif_rows_decodable(descriptor);
  return look;
}
