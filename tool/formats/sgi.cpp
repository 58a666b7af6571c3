// SGI images: 512-byte header, then channels raw or run-length encoded.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct SgiHeader {
  bool run_length;
  unsigned bytes_per_channel, dimensions, width, height, channels;
  std::uint32_t colour_map;
};

bool read_sgi_header(FileBytes& file, SgiHeader& header) {
  unsigned char bytes[108];
  if (!file.read_at(0, bytes, sizeof bytes) || big_endian_16(bytes) != 474) return false;
  header = {bytes[2] == 1,
            bytes[3],
            big_endian_16(bytes + 4),
            big_endian_16(bytes + 6),
            big_endian_16(bytes + 8),
            big_endian_16(bytes + 10),
            big_endian_32(bytes + 104)};
  return true;
}

// One channel decodes to an 8-bit image; two to four to 32- or 24-bit ones. The decoder refuses
// 16-bit channels, colour maps and other channel counts itself, with its own message.
bool sgi_header(const SgiHeader& header, DeclaredImage& declared) {
  if (header.bytes_per_channel != 1 || header.colour_map != 0) return false;
  const unsigned channels = header.dimensions < 3 ? 1 : header.channels;
  if (channels < 1 || channels > 4) return false;
  declared.width = header.width;
  declared.height = header.dimensions < 2 ? 1 : header.height;
  declared.can_be_8bit = channels == 1;
  return true;
}

}  // namespace

// A run of 2 bytes (a count and a value) stands for 127 pixels.
FormatLook sgi_look(FileBytes& file) {
  FormatLook look;
  SgiHeader header;
  if (!read_sgi_header(file, header)) {
    look.capacity = holds_anything();
    return look;
  }
  look.header_read = sgi_header(header, look.declared);
  look.capacity =
      holds_at_most(header.run_length ? times(file.size(), kSgiRunPixels) / 2 : file.size());
  return look;
}
