// Sun raster files: raw, or byte-encoded (0x80, a count, a value: up to 256 bytes in 3).
#include <string>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kByteEncoded = 2;

constexpr std::uint32_t kNoMap = 0, kEqualRgbMap = 1, kRawMap = 2;

// The decoder takes the width and height as signed 32-bit numbers, so a larger one gives a bitmap
// of its absolute value while the rows are placed from the number itself; it counts rows in 16
// bits, so a taller image never ends; and it writes an RGB colour map through the palette, which
// an image deeper than 8 bits does not have. It also reads the pixels straight after the header
// when the map type says there is no map, or is one it does not know, whatever the map's length
// says, and reads only the whole entries of an RGB map (a third of its length each): it then takes
// a map's bytes for pixels, where other decoders skip them or refuse the file. An 8-bit row is
// read as its width in 16 bits, so a wider image's rows are read short or not at all.
bool ras_safe_to_decode(const unsigned char (&header)[32]) {
  const std::uint32_t width = big_endian_32(header + 4), height = big_endian_32(header + 8);
  const std::uint32_t depth = big_endian_32(header + 12), map_type = big_endian_32(header + 24);
  const std::uint32_t map_length = big_endian_32(header + 28);
  if (width == 0 || width > 0x7FFFFFFF || height == 0 || height > 0xFFFF) return false;
  if (depth == 8 && width > 0xFFFF) return false;
  if (map_type > kRawMap || (map_type == kNoMap && map_length != 0)) return false;
  if (map_type == kEqualRgbMap && map_length % 3 != 0) return false;
  return map_type == kNoMap || depth <= 8;
}

constexpr std::uint32_t kFullMapEntries = 256;

// The file as the decoder accepts it: an 8-bit raster with a full map of 256 entries (planes of
// red, green and blue, 256 bytes each), which the decoder refuses though it takes 255, is shown
// with the first 255 entries of each plane. The stored indices are unchanged and the tool reads
// only those, so the last entry's colour is never needed; the map's entries and the pixels are
// kept as the file's bytes, moved whole. An empty view otherwise.
InputView ras_view(const unsigned char (&header)[32], std::uint64_t file_size) {
  InputView view{std::int64_t(file_size)};
  const std::uint32_t depth = big_endian_32(header + 12), map_type = big_endian_32(header + 24);
  const std::uint32_t map_length = big_endian_32(header + 28);
  if (depth != 8 || map_type != kEqualRgbMap || map_length != 3 * kFullMapEntries) return view;
  const std::int64_t pixels_at = 32 + 3 * kFullMapEntries;
  if (std::int64_t(file_size) < pixels_at) return view;  // the decoder refuses it
  const std::uint32_t kept = kFullMapEntries - 1;
  std::string start(reinterpret_cast<const char*>(header), sizeof header);
  for (int i = 0; i < 4; ++i) start[28 + i] = char((3 * kept) >> (24 - 8 * i));
  view.add_own_bytes(start);
  for (std::int64_t plane = 0; plane < 3; ++plane) {
    view.add_file_range(32 + plane * kFullMapEntries, kept);
    view.keep_file_bytes(32 + plane * kept, kept);
  }
  view.add_file_range(pixels_at, std::int64_t(file_size) - pixels_at);
  view.keep_file_bytes(32 + 3 * kept, std::int64_t(file_size) - pixels_at);
  return view;
}

}  // namespace

FormatLook ras_look(FileBytes& file) {
  FormatLook look;
  unsigned char header[32];
  if (!file.read_at(0, header, sizeof header)) {
    // Cut inside the header: the decoder would read the missing bytes from unset memory.
    look.safe_to_decode = false;
    return look;
  }
  const bool encoded = big_endian_32(header + 20) == kByteEncoded;
  look.capacity = holds_at_most(encoded ? times(file.size(), kRasterRunBytes) / 3 : file.size());
  look.safe_to_decode = ras_safe_to_decode(header);
  if (look.safe_to_decode) look.view = ras_view(header, file.size());
  return look;
}
