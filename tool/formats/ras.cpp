// Sun raster files: raw, or byte-encoded (0x80, a count, a value: up to 256 bytes in 3).
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kByteEncoded = 2;

// The decoder takes the width and height as signed 32-bit numbers, so a larger one gives a bitmap
// of its absolute value while the rows are placed from the number itself; it counts rows in 16
// bits, so a taller image never ends; and it writes an RGB colour map through the palette, which
// an image deeper than 8 bits does not have.
bool ras_decoder_can_take(const unsigned char (&header)[32]) {
  const std::uint32_t width = big_endian_32(header + 4), height = big_endian_32(header + 8);
  const std::uint32_t depth = big_endian_32(header + 12), map_type = big_endian_32(header + 24);
  if (width == 0 || width > 0x7FFFFFFF || height == 0 || height > 0xFFFF) return false;
  return map_type == 0 || depth <= 8;
}

}  // namespace

FormatLook ras_look(FileBytes& file) {
  FormatLook look;
  unsigned char header[32];
  if (!file.read_at(0, header, sizeof header)) {  // the decoder refuses it
    look.capacity = holds_anything();
    return look;
  }
  const bool encoded = big_endian_32(header + 20) == kByteEncoded;
  look.capacity =
      holds_at_most(encoded ? times(file.size(), kRasterRunBytes) / 3 : file.size());
  look.decoder_can_take = ras_decoder_can_take(header);
  return look;
}
