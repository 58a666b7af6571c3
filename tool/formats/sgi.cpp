// SGI images: 512-byte header, then channels raw or run-length encoded.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct SgiHeader {
  bool run_length;
  unsigned bytes_per_channel, dimensions, width, height, channels;
  std::uint32_t colour_map;
};

bool read_sgi_header(CheckedStream& input, SgiHeader& header) {
  unsigned char bytes[108];
  if (!read_at(input, 0, bytes, sizeof bytes) || big_endian_16(bytes) != 474) return false;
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
bool sgi_header(CheckedStream& input, DeclaredImage& declared) {
  SgiHeader header;
  if (!read_sgi_header(input, header) || header.bytes_per_channel != 1 || header.colour_map != 0)
    return false;
  const unsigned channels = header.dimensions < 3 ? 1 : header.channels;
  if (channels < 1 || channels > 4) return false;
  declared.width = header.width;
  declared.height = header.dimensions < 2 ? 1 : header.height;
  declared.can_be_8bit = channels == 1;
  return true;
}

// A run of 2 bytes (a count and a value) stands for 127 pixels.
bool sgi_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  SgiHeader header;
  if (!read_sgi_header(input, header)) return true;
  return times(width, height) <= (header.run_length ? times(file_size, 127) / 2 : file_size);
}

}  // namespace

FormatRules sgi_rules() {
  FormatRules rules;
  rules.read_header = sgi_header;
  rules.file_can_hold = sgi_can_hold;
  return rules;
}
