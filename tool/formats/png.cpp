// PNG, and icons, which hold a BMP or a PNG image.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The least that the deflated rows of an 8-bit picture take: each row a filter byte and at least
// a bit a pixel.
std::uint64_t least_png_rows(std::uint64_t width, std::uint64_t height, std::uint64_t) {
  return times(height, 1 + (width + 7) / 8);
}

// The icon decoder takes a BMP icon's height (twice the image's, for its mask) as signed and
// sizes its bitmap from the absolute value but its reads from the number itself, so the first
// icon's width and height must be positive.
bool icon_size_is_positive(FileBytes& file) {
  unsigned char directory[6 + 16];
  if (!file.read_at(0, directory, sizeof directory)) return true;  // the decoder refuses it
  const std::int64_t image_at = little_endian_32(directory + 6 + 12);
  unsigned char image[12];
  if (!file.read_at(image_at, image, sizeof image)) return true;
  if (image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') return true;
  const std::int32_t width = std::int32_t(little_endian_32(image + 4));
  const std::int32_t height = std::int32_t(little_endian_32(image + 8));
  return width > 0 && height / 2 > 0;
}

}  // namespace

// PNG compresses further than BMP, so the bound holds for icons too.
FileCapacity png_capacity(std::uint64_t file_size) {
  FileCapacity capacity = holds_at_most(times(file_size, kDeflateBytesPerByte));
  capacity.decoded_bytes = least_png_rows;
  return capacity;
}

FormatLook png_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = png_capacity(file.size());
  return look;
}

FormatLook ico_look(FileBytes& file) {
  FormatLook look;
  look.capacity = png_capacity(file.size());
  look.safe_to_decode = icon_size_is_positive(file);
  return look;
}
