// DDS (DirectDraw surfaces): uncompressed RGB surfaces or DXT1, DXT3 and DXT5 blocks.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kRgb = 0x40, kFourCc = 0x4;

struct DdsHeader {
  std::uint32_t height, width, pixel_flags, four_cc, bits, red_mask, green_mask, blue_mask;
};

bool read_dds_header(FileBytes& file, DdsHeader& header) {
  unsigned char bytes[128];
  if (!file.read_at(0, bytes, sizeof bytes)) return false;
  header = {little_endian_32(bytes + 12), little_endian_32(bytes + 16),
            little_endian_32(bytes + 80), little_endian_32(bytes + 84),
            little_endian_32(bytes + 88), little_endian_32(bytes + 92),
            little_endian_32(bytes + 96), little_endian_32(bytes + 100)};
  return true;
}

bool is_dxt(std::uint32_t four_cc) {
  return four_cc == 0x31545844 || four_cc == 0x33545844 || four_cc == 0x35545844;  // DXT1, 3, 5
}

// Only an RGB surface of 8 bits a pixel decodes to an 8-bit image; 1- and 4-bit ones, 16-bit ones
// (made 24-bit), 24- and 32-bit ones and DXT blocks (made 32-bit) do not. Other surfaces the
// decoder refuses itself.
bool dds_header(const DdsHeader& header, DeclaredImage& declared) {
  declared.width = header.width;
  declared.height = header.height;
  if (header.pixel_flags & kRgb) {
    const std::uint32_t bits = header.bits;
    if (bits == 8) return true;
    declared.can_be_8bit = false;
    return bits == 1 || bits == 4 || bits == 16 || bits == 24 || bits == 32;
  }
  declared.can_be_8bit = false;
  return (header.pixel_flags & kFourCc) && is_dxt(header.four_cc);
}

// The decoder takes an 8-bit RGB surface as palette indices whatever its colour masks say; masks
// that do not fit in 8 bits show a damaged header (a deeper surface with its bit count changed).
// The decoder also takes the width and height as signed numbers, and sizes its buffers from them.
bool dds_safe_to_decode(const DdsHeader& header) {
  if (header.width == 0 || header.width > 0x7FFFFFFF || header.height == 0 ||
      header.height > 0x7FFFFFFF)
    return false;
  if (!(header.pixel_flags & kRgb) || header.bits != 8) return true;
  return ((header.red_mask | header.green_mask | header.blue_mask) & ~0xFFu) == 0;
}

}  // namespace

// The decoder reads each row of an uncompressed surface exactly, then skips the rest of its pitch.
// Uncompressed, a byte a pixel.
FormatLook dds_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = holds_at_most(file.size());
  DdsHeader header;
  if (!read_dds_header(file, header)) return look;  // the decoder reads zeros and refuses it
  look.size_declared = dds_header(header, look.declared);
  look.safe_to_decode = dds_safe_to_decode(header);
  return look;
}
