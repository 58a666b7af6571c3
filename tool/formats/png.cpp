// PNG, and icons, which hold a BMP or a PNG image.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Deflate expands 1032 times at most (a 258-byte match in 2 bits); each row has a filter byte and
// at least a bit a pixel. PNG compresses further than BMP, so the bound holds for icons too.
bool png_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  const std::uint64_t least_raw = times(height, 1 + (width + 7) / 8);
  return least_raw <= times(file_size, 1032);
}

// The icon decoder takes a BMP icon's height (twice the image's, for its mask) as signed and
// sizes its bitmap from the absolute value but its reads from the number itself, so the first
// icon's width and height must be positive.
bool icon_size_is_positive(CheckedStream& input) {
  unsigned char directory[6 + 16];
  if (!read_at(input, 0, directory, sizeof directory)) return true;  // the decoder refuses it
  const long image_at = long(little_endian_32(directory + 6 + 12));
  unsigned char image[12];
  if (!read_at(input, image_at, image, sizeof image)) return true;
  if (image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') return true;
  const std::int32_t width = std::int32_t(little_endian_32(image + 4));
  const std::int32_t height = std::int32_t(little_endian_32(image + 8));
  return width > 0 && height / 2 > 0;
}

}  // namespace

FormatRules png_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;
  rules.file_can_hold = png_can_hold;
  return rules;
}

FormatRules ico_rules() {
  FormatRules rules;
  rules.file_can_hold = png_can_hold;
  rules.decoder_can_take = icon_size_is_positive;
  return rules;
}
