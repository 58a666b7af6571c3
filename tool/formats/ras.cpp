// Sun raster files: raw, or byte-encoded (0x80, a count, a value: up to 256 bytes in 3).
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kByteEncoded = 2;

bool ras_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  unsigned char header[32];
  if (!read_at(input, 0, header, sizeof header)) return true;
  const bool encoded = big_endian_32(header + 20) == kByteEncoded;
  const std::uint64_t most = encoded ? times(file_size, 256) / 3 : file_size;
  return times(width, height) <= most;
}

// The decoder takes the width and height as signed 32-bit numbers, so a larger one gives a bitmap
// of its absolute value while the rows are placed from the number itself; it counts rows in 16
// bits, so a taller image never ends; and it writes an RGB colour map through the palette, which
// an image deeper than 8 bits does not have.
bool ras_decoder_can_take(CheckedStream& input) {
  unsigned char header[32];
  if (!read_at(input, 0, header, sizeof header)) return true;  // the decoder refuses it
  const std::uint32_t width = big_endian_32(header + 4), height = big_endian_32(header + 8);
  const std::uint32_t depth = big_endian_32(header + 12), map_type = big_endian_32(header + 24);
  if (width == 0 || width > 0x7FFFFFFF || height == 0 || height > 0xFFFF) return false;
  return map_type == 0 || depth <= 8;
}

}  // namespace

FormatRules ras_rules() {
  FormatRules rules;
  rules.file_can_hold = ras_can_hold;
  rules.decoder_can_take = ras_decoder_can_take;
  return rules;
}
