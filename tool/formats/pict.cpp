// PICT (Macintosh QuickDraw pictures): the first pixel map's size and depth are found by walking
// the opcodes as the library's decoder does.
#include <cstdio>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Bytes of data after each opcode below 0xA2 (-1: a 16-bit length comes first, then that many).
constexpr signed char kOpcodeDataBytes[0xA2] = {
    0,  0,  8,  2,  1,  2,  4,  4,  2, 8, 8, 4,  4,  2,  4,  4,  8, 1, 0, 0, 0,  2,  2,  0,
    0,  0,  6,  6,  0,  6,  0,  6,  8, 4, 6, 2,  -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1,
    8,  8,  8,  8,  8,  8,  8,  8,  0, 0, 0, 0,  0,  0,  0,  0,  8, 8, 8, 8, 8,  8,  8,  8,
    0,  0,  0,  0,  0,  0,  0,  0,  8, 8, 8, 8,  8,  8,  8,  8,  0, 0, 0, 0, 0,  0,  0,  0,
    12, 12, 12, 12, 12, 12, 12, 12, 4, 4, 4, 4,  4,  4,  4,  4,  0, 0, 0, 0, 0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0,  0,  0,  0,  0,  0, 0, 0, 0, 0,  0,  0,  0,
    0,  0,  -1, -1, -1, -1, -1, -1, 0, 0, 0, -1, -1, -1, -1, -1, 2, 0};

struct PictPixels {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  unsigned source_bits = 0;  // bits per pixel in the file; the decoder makes 8 or 32
};

bool read_bytes(std::FILE* stream, unsigned char* bytes, std::size_t count) {
  return std::fread(bytes, 1, count, stream) == count;
}

bool read_16(std::FILE* stream, unsigned& value) {
  unsigned char bytes[2];
  if (!read_bytes(stream, bytes, 2)) return false;
  value = big_endian_16(bytes);
  return true;
}

bool skip(std::FILE* stream, long bytes) { return std::fseek(stream, bytes, SEEK_CUR) == 0; }

// A bounds rectangle (top, left, bottom, right), then for a pixel map its fields up to the
// pixel size.
bool read_bounds(std::FILE* stream, bool pixel_map, PictPixels& pixels) {
  unsigned char rect[8];
  if (!read_bytes(stream, rect, sizeof rect)) return false;
  const int top = std::int16_t(big_endian_16(rect)), left = std::int16_t(big_endian_16(rect + 2));
  const int bottom = std::int16_t(big_endian_16(rect + 4));
  const int right = std::int16_t(big_endian_16(rect + 6));
  if (bottom <= top || right <= left) return false;
  pixels.width = unsigned(right - left);
  pixels.height = unsigned(bottom - top);
  pixels.source_bits = 1;
  if (!pixel_map) return true;
  unsigned char map[20];
  if (!read_bytes(stream, map, sizeof map)) return false;
  pixels.source_bits = big_endian_16(map + 18);
  return pixels.source_bits != 0;
}

// Walks the opcodes to the first bitmap or pixel map. False where the decoder would stop first
// (vector data only, an embedded JPEG, a pattern, an opcode it cannot handle, the end of file).
bool find_pict_pixels(CheckedStream& input, PictPixels& pixels) {
  std::FILE* stream = input.stream;
  if (std::fseek(stream, 512 + 2 + 8, SEEK_SET) != 0) return false;  // header, size, frame
  int c;
  while ((c = std::fgetc(stream)) == 0) {
  }
  if (c != 0x11) return false;
  const int version = std::fgetc(stream);
  if (version == 2 && std::fgetc(stream) != 0xFF) return false;
  for (int steps = 0; steps < 100000; ++steps) {
    const long at = std::ftell(stream);
    unsigned opcode = 0;
    if (version == 1 || at % 2 != 0) {
      const int byte = std::fgetc(stream);
      if (byte == EOF) return false;
      opcode = unsigned(byte);
    }
    if (version == 2 && !read_16(stream, opcode)) return false;
    unsigned length = 0;
    if (opcode == 0xFF || opcode == 0xFFFF || opcode == 0x8200) return false;
    if (opcode == 0x90 || opcode == 0x91 || opcode == 0x98 || opcode == 0x99) {
      unsigned row_bytes = 0;
      return read_16(stream, row_bytes) && read_bounds(stream, row_bytes & 0x8000, pixels);
    }
    if (opcode == 0x9A) return skip(stream, 6) && read_bounds(stream, true, pixels);
    if (opcode < 0xA2) {
      if (opcode >= 0x12 && opcode <= 0x14) return false;  // patterns
      if (opcode == 0x01 || (opcode >= 0x70 && opcode <= 0x77)) {
        if (!read_16(stream, length) || !skip(stream, long(length) - 2)) return false;
      } else if (opcode == 0xA1) {
        if (!skip(stream, 2) || !read_16(stream, length) || !skip(stream, long(length)))
          return false;
      } else if (kOpcodeDataBytes[opcode] < 0) {
        if (!read_16(stream, length) || !skip(stream, long(length))) return false;
      } else if (!skip(stream, kOpcodeDataBytes[opcode])) {
        return false;
      }
    } else if (opcode == 0xC00) {
      if (!skip(stream, 24)) return false;
    } else if (opcode >= 0xA2 && opcode <= 0xAF) {
      if (!read_16(stream, length) || !skip(stream, long(length))) return false;
    } else if ((opcode >= 0xB0 && opcode <= 0xCF) || (opcode >= 0x8000 && opcode <= 0x80FF)) {
      // no data
    } else if ((opcode >= 0xD0 && opcode <= 0xFE) || opcode >= 8100) {
      unsigned char bytes[4];
      if (!read_bytes(stream, bytes, 4) || !skip(stream, long(big_endian_32(bytes)))) return false;
    } else if (opcode >= 0x100 && opcode <= 0x7FFF) {
      if (!skip(stream, (opcode >> 7) & 255)) return false;
    } else {
      return false;
    }
    if (std::ftell(stream) == at) return false;
  }
  return false;
}

// Pixel maps deeper than 8 bits decode to 32-bit images, the rest to 8-bit ones.
bool pict_header(CheckedStream& input, DeclaredImage& declared) {
  PictPixels pixels;
  if (!find_pict_pixels(input, pixels)) return false;
  declared.width = pixels.width;
  declared.height = pixels.height;
  declared.can_be_8bit = pixels.source_bits <= 8;
  return true;
}

// Rows are PackBits-coded bytes: a 2-byte run stands for 128 bytes, of 8 / bits pixels each.
bool pict_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                   std::uint64_t file_size) {
  PictPixels pixels;
  if (!find_pict_pixels(input, pixels) || pixels.source_bits > 8) return true;
  return times(width, height) <= times(file_size, 64 * 8 / pixels.source_bits);
}

}  // namespace

// The walk also keeps whole 32-bit pictures away from the decoder, which reads a row's length in
// two bytes whenever a row holds more than 250 bytes at four a pixel, while writers that store
// three planes count three bytes a pixel: from 63 to 83 pixels wide it reads past the file.
FormatRules pict_rules() {
  FormatRules rules;
  rules.read_header = pict_header;
  rules.file_can_hold = pict_can_hold;
  return rules;
}
