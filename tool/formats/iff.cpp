// IFF: ILBM (interleaved bit planes) and PBM (chunky) pictures, raw or ByteRun1-coded.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct BitmapHeader {
  bool chunky = false;  // "PBM ": a byte a pixel; otherwise one bit plane after another
  std::uint64_t width = 0, height = 0;
  unsigned planes = 0;
  bool compressed = false;
};

// The first chunk of a FORM is normally its bitmap header; chunks are padded to even sizes.
bool read_bitmap_header(CheckedStream& input, BitmapHeader& header) {
  unsigned char form[12];
  if (!read_at(input, 0, form, sizeof form) || big_endian_32(form) != 0x464F524D) return false;
  const std::uint32_t type = big_endian_32(form + 8);
  if (type != 0x494C424D && type != 0x50424D20) return false;  // "ILBM", "PBM "
  header.chunky = type == 0x50424D20;
  long offset = 12;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char bytes[8 + 20];
    if (!read_at(input, offset, bytes, 8)) return false;
    const std::uint32_t size = big_endian_32(bytes + 4);
    if (big_endian_32(bytes) == 0x424D4844) {  // "BMHD"
      if (!read_at(input, offset + 8, bytes + 8, 20)) return false;
      header.width = big_endian_16(bytes + 8);
      header.height = big_endian_16(bytes + 10);
      header.planes = bytes[16] + (bytes[17] & 1);  // a mask is one more plane
      header.compressed = bytes[18] == 1;
      return true;
    }
    offset += 8 + long(size) + long(size & 1);
  }
  return false;
}

// Up to 8 planes decode to an 8-bit image, 24 to a 24-bit one; the decoder refuses the rest.
bool iff_header(CheckedStream& input, DeclaredImage& declared) {
  BitmapHeader header;
  if (!read_bitmap_header(input, header) || (header.planes > 8 && header.planes != 24))
    return false;
  declared.width = header.width;
  declared.height = header.height;
  declared.can_be_8bit = header.planes <= 8;
  return true;
}

// A ByteRun1 run of 2 bytes stands for 128 bytes; each row holds a byte a pixel (PBM) or, per
// plane, a bit a pixel padded to 16 bits (ILBM).
bool iff_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  BitmapHeader header;
  if (!read_bitmap_header(input, header)) return true;
  const std::uint64_t row_bytes =
      header.chunky ? (width + 1) / 2 * 2 : times(header.planes, (width + 15) / 16 * 2);
  return times(row_bytes, height) <= times(file_size, header.compressed ? 64 : 1);
}

}  // namespace

FormatRules iff_rules() {
  FormatRules rules;
  rules.read_header = iff_header;
  rules.file_can_hold = iff_can_hold;
  return rules;
}
