// BMP.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Uncompressed unless the info header says run-length encoding (1: 8-bit runs, 2: 4-bit runs);
// OS/2 headers (12 bytes) cannot compress, and bit fields (3) only mask uncompressed pixels. A run
// is two bytes for 255 pixels at most, but one code can end a line or the picture early and a
// delta can skip 255 x 255 pixels, so a run-length picture is believed up to the allowance even
// where its bytes could not hold it.
FileCapacity bmp_capacity(FileBytes& file) {
  unsigned char info[20];
  if (!file.read_at(14, info, sizeof info)) return holds_anything();  // the decoder refuses it
  const std::uint32_t compression = little_endian_32(info + 16);
  const bool run_length = little_endian_32(info) >= 40 && (compression == 1 || compression == 2);
  if (!run_length) return holds_at_most(file.size());
  return holds_at_most_or_allowance(times(file.size(), kBmpRunPixels) / 2);
}

// The decoder reads the palette after the info header, then seeks to the pixel data's offset
// without checking it: an offset inside the header or palette decodes those bytes as pixels.
bool bmp_pixels_after_palette(FileBytes& file) {
  unsigned char header[30];
  if (!file.read_at(0, header, sizeof header)) return true;  // the decoder refuses it
  const std::uint32_t pixels_at = little_endian_32(header + 10);
  const std::uint32_t info_size = little_endian_32(header + 14);
  const unsigned bits =
      info_size == 12 ? little_endian_16(header + 24) : little_endian_16(header + 28);
  if (info_size != 12 && (info_size < 40 || info_size > 124)) return true;
  std::uint64_t palette = 0;
  if (bits == 1 || bits == 4 || bits == 8) {
    std::uint64_t colours = 1u << bits;
    if (info_size != 12) {
      unsigned char used[4];
      if (!file.read_at(46, used, sizeof used)) return true;
      const std::uint32_t declared = little_endian_32(used);
      if (declared != 0 && declared < colours) colours = declared;
    }
    palette = colours * (info_size == 12 ? 3 : 4);
  }
  return pixels_at >= 14 + info_size + palette;
}

}  // namespace

FormatLook bmp_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = bmp_capacity(file);
  look.decoder_can_take = bmp_pixels_after_palette(file);
  return look;
}
