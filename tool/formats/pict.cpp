// PICT (Macintosh QuickDraw pictures): the first pixel map's size and depth are found by walking
// the opcodes as the library's decoder does.
#include <optional>

#include "tool/formats/expansion_bounds.h"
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

// The decoder takes every opcode from 8100 on as reserved, with a 4-byte length: a decimal
// constant among its hexadecimal ones (0x1FA4, where the format's own such range begins at
// 0x8100). The walk follows the decoder, so opcodes 0x1FA4 to 0x7FFF read a length too, and
// 0x8000 to 0x80FF, matched before, none.
constexpr unsigned kDecoderReservedFrom = 8100;

// What the walk to the first pixel data finds.
enum class Walk {
  kPixels,   // a bitmap or pixel map, described in PictPixels
  kUnknown,  // something the decoder judges itself (vector data, an embedded JPEG, a pattern)
  kDamaged,  // something the decoder does not survive or loops on at the end of the file
};

struct PictPixels {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  unsigned source_bits = 0;  // bits per pixel in the file; the decoder makes 8 or 32
  bool pixel_map = false;    // a pixel map (with a colour table unless direct), not a bitmap
  bool direct = false;       // DirectBitsRect: no colour table, rows of the bounds' width
  bool region = false;       // clipped by a region, which follows the transfer mode
  unsigned row_bytes = 0;
};

bool read_bytes(FileBytes& file, unsigned char* bytes, std::size_t count) {
  return file.read(bytes, count) == count;
}

bool read_16(FileBytes& file, unsigned& value) {
  unsigned char bytes[2];
  if (!read_bytes(file, bytes, 2)) return false;
  value = big_endian_16(bytes);
  return true;
}

// A bounds rectangle (top, left, bottom, right), then for a pixel map its 36 bytes of fields, of
// which the pixel size. The decoder takes the width and height as 16-bit differences, so inverted
// bounds wrap round to a large picture rather than an empty one. A pixel map of no bits a pixel is
// damage: the decoder would decode it as 8-bit, copying its colour table unchecked, and divide by
// the size.
Walk read_bounds(FileBytes& file, PictPixels& pixels) {
  unsigned char rect[8];
  if (!read_bytes(file, rect, sizeof rect)) return Walk::kUnknown;
  const std::uint32_t top = big_endian_16(rect), left = big_endian_16(rect + 2);
  const std::uint32_t bottom = big_endian_16(rect + 4), right = big_endian_16(rect + 6);
  pixels.width = (right - left) & 0xFFFF;
  pixels.height = (bottom - top) & 0xFFFF;
  if (pixels.width == 0 || pixels.height == 0) return Walk::kUnknown;
  pixels.source_bits = 1;
  if (!pixels.pixel_map) return Walk::kPixels;
  unsigned char map[36];
  if (!read_bytes(file, map, sizeof map)) return Walk::kUnknown;
  pixels.source_bits = big_endian_16(map + 18);
  return pixels.source_bits != 0 ? Walk::kPixels : Walk::kDamaged;
}

// The length of a packed row, which the decoder reads in two bytes when a row holds more than 250
// bytes unpacked, and in one otherwise.
bool read_row_length(FileBytes& file, unsigned row_bytes, unsigned& length) {
  if (row_bytes > 250) return read_16(file, length);
  const int byte = file.next_byte();
  length = unsigned(byte);
  return byte >= 0;
}

// The colour table: the decoder copies it into a 256-entry array on the stack.
bool colour_table_fits(FileBytes& file) {
  unsigned char header[8];
  if (!read_bytes(file, header, sizeof header)) return true;  // the decoder runs out of file
  const unsigned last = big_endian_16(header + 6);
  return (last < 256 || last == 0xFFFF) && file.skip(8 * long((last + 1) & 0xFFFF));
}

// A pattern (opcodes 0x12 to 0x14), which the decoder skips. Type 2 is a colour; type 1 holds a
// pixel map, whose colour table the decoder copies onto the stack as it does the picture's own,
// and whose packed rows it skips by their lengths. Any other type makes the decoder give up.
// Nothing when the pattern is skipped and the walk goes on; otherwise where the walk ends.
std::optional<Walk> skip_pattern(FileBytes& file) {
  unsigned type = 0;
  if (!read_16(file, type)) return Walk::kUnknown;
  if (type == 2) return file.skip(8 + 5) ? std::nullopt : std::optional<Walk>(Walk::kUnknown);
  if (type != 1) return Walk::kUnknown;
  PictPixels pattern;
  pattern.pixel_map = true;
  if (!file.skip(8) || !read_16(file, pattern.row_bytes)) return Walk::kUnknown;
  const Walk bounds = read_bounds(file, pattern);
  if (bounds != Walk::kPixels) return bounds;
  if (!colour_table_fits(file)) return Walk::kDamaged;
  unsigned row_bytes = pattern.source_bits <= 8 ? pattern.row_bytes & 0x7FFF : pattern.row_bytes;
  if (row_bytes == 0) row_bytes = unsigned(pattern.width * (pattern.source_bits == 16 ? 2 : 1));
  if (row_bytes < 8) {
    if (!file.skip(long(row_bytes * pattern.height))) return Walk::kUnknown;
    return std::nullopt;
  }
  for (std::uint64_t y = 0; y < pattern.height; ++y) {
    unsigned length = 0;
    if (!read_row_length(file, row_bytes, length) || !file.skip(long(length))) {
      return Walk::kUnknown;
    }
  }
  return std::nullopt;
}

// Opcode 0x8200 holds a JPEG stream; the decoder searches for its start marker one byte at a
// time, advancing only on a successful read.
Walk find_embedded_jpeg(FileBytes& file) {
  unsigned char bytes[4];
  if (!read_bytes(file, bytes, 4)) return Walk::kDamaged;
  const std::uint32_t length = big_endian_32(bytes);
  int previous = -1;
  for (std::uint32_t i = 0; i <= length; ++i) {
    const int c = file.next_byte();
    if (c < 0) return Walk::kDamaged;
    if (previous == 0xFF && c == 0xD8) return Walk::kUnknown;
    previous = c;
  }
  return Walk::kUnknown;
}

// Walks the opcodes to the first bitmap or pixel map, as the decoder does.
Walk find_pict_pixels(FileBytes& file, PictPixels& pixels) {
  file.seek_to(512 + 2 + 8);  // past the header, the picture's size and its frame
  int c;
  while ((c = file.next_byte()) == 0) {
  }
  if (c < 0) return Walk::kDamaged;  // the decoder takes failed reads for zeros
  if (c != 0x11) return Walk::kUnknown;
  const int version = file.next_byte();
  if (version == 2 && file.next_byte() != 0xFF) return Walk::kUnknown;
  for (int steps = 0; steps < 100000; ++steps) {
    const long at = file.position();
    unsigned opcode = 0;
    if (version == 1 || at % 2 != 0) {
      const int byte = file.next_byte();
      if (byte < 0) return Walk::kUnknown;
      opcode = unsigned(byte);
    }
    if (version == 2 && !read_16(file, opcode)) return Walk::kUnknown;
    unsigned length = 0;
    if (opcode == 0xFF || opcode == 0xFFFF) return Walk::kUnknown;
    if (opcode == 0x8200) return find_embedded_jpeg(file);
    if (opcode == 0x90 || opcode == 0x91 || opcode == 0x98 || opcode == 0x99) {
      if (!read_16(file, pixels.row_bytes)) return Walk::kUnknown;
      pixels.pixel_map = (pixels.row_bytes & 0x8000) != 0;
      pixels.region = opcode == 0x91 || opcode == 0x99;
      return read_bounds(file, pixels);
    }
    if (opcode == 0x9A) {
      pixels.pixel_map = pixels.direct = true;
      if (!file.skip(6)) return Walk::kUnknown;
      const Walk bounds = read_bounds(file, pixels);
      if (bounds != Walk::kPixels) return bounds;
      return file.skip(8 + 8 + 2) ? Walk::kPixels : Walk::kUnknown;  // rectangles, mode
    }
    if (opcode < 0xA2) {
      if (opcode >= 0x12 && opcode <= 0x14) {
        if (const std::optional<Walk> end = skip_pattern(file)) return *end;
      } else if (opcode == 0x01 || (opcode >= 0x70 && opcode <= 0x77)) {
        if (!read_16(file, length) || !file.skip(long(length) - 2)) return Walk::kUnknown;
      } else if (opcode == 0xA1) {
        if (!file.skip(2) || !read_16(file, length) || !file.skip(long(length)))
          return Walk::kUnknown;
      } else if (kOpcodeDataBytes[opcode] < 0) {
        if (!read_16(file, length) || !file.skip(long(length))) return Walk::kUnknown;
      } else if (!file.skip(kOpcodeDataBytes[opcode])) {
        return Walk::kUnknown;
      }
    } else if (opcode == 0xC00) {
      if (!file.skip(24)) return Walk::kUnknown;
    } else if (opcode >= 0xA2 && opcode <= 0xAF) {
      if (!read_16(file, length) || !file.skip(long(length))) return Walk::kUnknown;
    } else if ((opcode >= 0xB0 && opcode <= 0xCF) || (opcode >= 0x8000 && opcode <= 0x80FF)) {
      // no data
    } else if ((opcode >= 0xD0 && opcode <= 0xFE) || opcode >= kDecoderReservedFrom) {
      // The decoder reads this length as signed: a negative one seeks back, and the walk
      // through the opcodes comes round again for ever.
      unsigned char bytes[4];
      if (!read_bytes(file, bytes, 4)) return Walk::kUnknown;
      const std::int32_t reserved_length = std::int32_t(big_endian_32(bytes));
      if (reserved_length < 0) return Walk::kDamaged;
      if (!file.skip(long(reserved_length))) return Walk::kUnknown;
    } else if (opcode >= 0x100 && opcode <= 0x7FFF) {
      if (!file.skip((opcode >> 7) & 255)) return Walk::kUnknown;
    } else {
      return Walk::kUnknown;
    }
    if (file.position() == at) return Walk::kUnknown;
  }
  return Walk::kUnknown;
}

// The decoder unpacks each packed row straight into the bitmap's row, however long it comes out,
// and leaves unset what a short row does not reach. Each row must give the row's pixels exactly:
// at least the width, and no more than the bitmap's row holds.
bool rows_fill_the_bitmap(FileBytes& file, const PictPixels& pixels) {
  unsigned row_bytes = pixels.row_bytes & 0x7FFF;
  if (pixels.direct || row_bytes == 0) row_bytes = unsigned(pixels.width);
  if (row_bytes < 8) return true;  // not packed: the decoder reads what it needs
  const unsigned pixels_per_byte = 8 / pixels.source_bits;
  const std::uint64_t row_room = (pixels.width + 3) / 4 * 4;  // an 8-bit bitmap row
  for (std::uint64_t y = 0; y < pixels.height; ++y) {
    unsigned length = 0;
    if (!read_row_length(file, row_bytes, length)) return true;
    std::uint64_t decoded = 0;
    for (unsigned j = 0; j < length;) {
      const int flag = file.next_byte();
      if (flag < 0) return true;
      if (flag == 0x80) {
        ++j;
      } else if (flag & 0x80) {
        decoded += 257 - unsigned(flag);
        if (file.next_byte() < 0) return true;
        j += 2;
      } else {
        decoded += unsigned(flag) + 1;
        if (!file.skip(flag + 1)) return true;
        j += unsigned(flag) + 2;
      }
    }
    decoded *= pixels_per_byte;
    if (decoded < pixels.width || decoded > row_room) return false;
  }
  return true;
}

// What the decoder does not survive: a colour table of more than 256 entries, packed rows that
// run past the bitmap's row, and searches that loop at the end of the file. Cut files are left to
// the decoder, whose reads at the end show. `walk` and `pixels` are what the walk to the pixel
// data found; the cursor stands where it ended.
bool pict_safe_to_decode(FileBytes& file, Walk walk, const PictPixels& pixels) {
  if (walk != Walk::kPixels) return walk != Walk::kDamaged;
  if (!pixels.pixel_map || pixels.source_bits > 8) return true;
  if (!pixels.direct) {
    if (!colour_table_fits(file)) return false;
    if (!file.skip(8 + 8 + 2)) return true;  // rectangles, mode
    if (pixels.region) {
      unsigned length = 0;
      if (!read_16(file, length) || !file.skip(long(length) - 2)) return true;
    }
  }
  return rows_fill_the_bitmap(file, pixels);
}

}  // namespace

// One walk to the first pixel data. Pixel maps deeper than 8 bits decode to 32-bit images, the
// rest to 8-bit ones. Rows are PackBits-coded bytes, of 8 / bits pixels each.
//
// The walk also keeps whole 32-bit pictures away from the decoder, which reads a row's length in
// two bytes whenever a row holds more than 250 bytes at four a pixel, while writers that store
// three planes count three bytes a pixel: from 63 to 83 pixels wide it reads past the file.
FormatLook pict_look(FileBytes& file) {
  FormatLook look;
  PictPixels pixels;
  const Walk walk = find_pict_pixels(file, pixels);
  if (walk == Walk::kPixels) {
    look.size_declared = true;
    look.declared.width = pixels.width;
    look.declared.height = pixels.height;
    look.declared.can_be_8bit = pixels.source_bits <= 8;
  }
  look.capacity =
      walk == Walk::kPixels && pixels.source_bits <= 8
          ? holds_at_most(times(file.size(), kPackBitsBytesPerByte * 8 / pixels.source_bits))
          : no_capacity_bound();
  look.safe_to_decode = pict_safe_to_decode(file, walk, pixels);
  return look;
}
