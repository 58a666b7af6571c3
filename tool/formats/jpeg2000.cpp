// JPEG 2000 code streams (J2K) and files (JP2), decoded by OpenJPEG. The image's size and
// components are in the code stream's SIZ segment; a JP2 file holds the code stream in its 'jp2c'
// box.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The offset of the code stream: 0 in a J2K file, the data of the first 'jp2c' box in a JP2 one.
// -1 when there is none. Box lengths come from the file: each is checked against what is left of
// it before it is added.
long code_stream_at(FileBytes& file) {
  unsigned char start[4];
  if (!file.read_at(0, start, sizeof start)) return -1;
  if (start[0] == 0xFF && start[1] == 0x4F) return 0;  // SOC: a bare code stream
  const std::uint64_t file_size = file.size();
  std::uint64_t at = 0;
  for (int box = 0; box < 64; ++box) {
    unsigned char header[16];
    if (!file.read_at(long(at), header, 8)) return -1;
    std::uint64_t length = big_endian_32(header), header_bytes = 8;
    if (length == 1) {  // a 64-bit length follows the type
      if (!file.read_at(long(at) + 8, header + 8, 8)) return -1;
      length = std::uint64_t(big_endian_32(header + 8)) << 32 | big_endian_32(header + 12);
      header_bytes = 16;
    }
    if (big_endian_32(header + 4) == 0x6A703263) return long(at + header_bytes);  // "jp2c"
    if (length < header_bytes) return -1;    // 0: the last box, to the end of the file
    if (length > file_size - at) return -1;  // past the end: no code stream after it
    at += length;
  }
  return -1;
}

// The decoder makes an 8-bit image from components of up to 8 bits, except from three or four
// alike (same sampling and depth), which make a colour image; other counts, or components that
// differ, it reduces to the first. Components of 9 to 16 bits make 16-bit images.
bool jpeg2000_header(FileBytes& file, DeclaredImage& declared) {
  const long at = code_stream_at(file);
  unsigned char siz[4 + 38];
  if (at < 0 || !file.read_at(at, siz, sizeof siz)) return false;
  if (big_endian_16(siz) != 0xFF4F || big_endian_16(siz + 2) != 0xFF51) return false;
  const unsigned char* fields = siz + 6;  // past SOC, the SIZ marker and its length
  const std::uint32_t x = big_endian_32(fields + 2), y = big_endian_32(fields + 6);
  const std::uint32_t x_offset = big_endian_32(fields + 10), y_offset = big_endian_32(fields + 14);
  if (x <= x_offset || y <= y_offset) return false;
  declared.width = x - x_offset;
  declared.height = y - y_offset;
  const unsigned components = big_endian_16(fields + 34);
  if (components == 0 || components > 16384) return false;
  unsigned char first[3], other[3];
  if (!file.read_at(at + 4 + 38, first, sizeof first)) return false;
  bool alike = true;
  for (unsigned c = 1; c < components && alike; ++c) {
    if (!file.read_at(at + 4 + 38 + 3 * long(c), other, sizeof other)) return false;
    alike = (first[0] & 0x7F) == (other[0] & 0x7F) && first[1] == other[1] && first[2] == other[2];
  }
  const unsigned bits = (first[0] & 0x7F) + 1u;
  if (bits > 16) return false;  // the decoder refuses it
  declared.can_be_8bit = bits <= 8 && !(alike && (components == 3 || components == 4));
  return true;
}

}  // namespace

// Where every code block is coded, kJpeg2000PixelsPerByte bounds the picture. A code block left
// out of every layer costs nothing, as an empty packet says in one byte for a whole precinct of up
// to 2^15 x 2^15 samples: that feature has no bound, so a picture beyond what coded code blocks
// could hold is believed up to the allowance.
//
// OpenJPEG reads past the end of whole JP2 files, and refuses cut code streams itself. It holds
// every sample as a 32-bit integer while it decodes.
FormatLook jpeg2000_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kNone;
  DeclaredImage declared;
  look.size_declared = jpeg2000_header(file, declared);
  look.declared = declared;
  look.capacity = holds_at_most_or_allowance(times(file.size(), kJpeg2000PixelsPerByte));
  look.decoder_bytes_per_pixel = 4;
  return look;
}
