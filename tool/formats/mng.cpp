// MNG: the library decodes the first embedded PNG (IHDR) or JNG (JHDR) image.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kIhdr = 0x49484452, kJhdr = 0x4A484452, kMend = 0x4D454E44;

// The type of the first image's header chunk, and its size.
bool first_image(CheckedStream& input, std::uint32_t& type, DeclaredImage& declared) {
  long offset = 8;  // the signature
  for (int chunk = 0; chunk < 100000; ++chunk) {
    unsigned char bytes[16];
    if (!read_at(input, offset, bytes, 8)) return false;
    type = big_endian_32(bytes + 4);
    if (type == kMend) return false;
    if (type == kIhdr || type == kJhdr) {
      if (!read_at(input, offset + 8, bytes + 8, 8)) return false;
      declared.width = big_endian_32(bytes + 8);
      declared.height = big_endian_32(bytes + 12);
      return true;
    }
    offset += 12 + long(big_endian_32(bytes));  // length, type, data, CRC
  }
  return false;
}

bool mng_header(CheckedStream& input, DeclaredImage& declared) {
  std::uint32_t type = 0;
  return first_image(input, type, declared);
}

// PNG data inflates 1032 times at most, each row a filter byte and at least a bit a pixel; JPEG
// data costs at least a bit per 8x8 block.
bool mng_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  std::uint32_t type = 0;
  DeclaredImage declared;
  if (!first_image(input, type, declared)) return true;
  if (type == kJhdr) return times(width, height) <= times(file_size, 512);
  return times(height, 1 + (width + 7) / 8) <= times(file_size, 1032);
}

}  // namespace

FormatRules mng_rules() {
  FormatRules rules;
  rules.read_header = mng_header;
  rules.file_can_hold = mng_can_hold;
  return rules;
}
