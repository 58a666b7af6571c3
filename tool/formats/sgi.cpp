// SGI images: 512-byte header, then channels raw or run-length encoded.
#include <vector>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct SgiHeader {
  unsigned storage;  // 0: raw samples, 1: run-length rows
  bool run_length;
  unsigned bytes_per_channel, dimensions, width, height, channels;
  std::uint32_t colour_map;
};

bool read_sgi_header(FileBytes& file, SgiHeader& header) {
  unsigned char bytes[108];
  if (!file.read_at(0, bytes, sizeof bytes) || big_endian_16(bytes) != 474) return false;
  header = {bytes[2],
            bytes[2] == 1,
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

// The decoder reads any storage but 1 as raw samples, and the header's size as the dimensions say
// (one row in one dimension, one channel in two), whatever the others declare; independent
// decoders refuse storage other than 0 and 1, and take the declared rows or channels. A
// one-channel header is whole when its fields agree.
bool sgi_header_agrees(const SgiHeader& header) {
  if (header.storage > 1 || header.dimensions < 1 || header.dimensions > 3) return false;
  if (header.dimensions < 3 && header.channels != 1) return false;
  return header.dimensions > 1 || header.height == 1;
}

// The run-length decoder seeks to each row's offset and takes codes until the row is full: a
// count byte with the high bit set copies that many bytes, one without repeats the next byte. It
// never reads the length table, cuts a run that passes the row's end without a word, skips zero
// counts (the mark that ends a row) and reads on into whatever follows, and takes a literal count
// of 0 (0x80) as a literal run to the row's end. Independent decoders end a row at its zero count
// and within its length, and refuse runs past its end, so such rows decode to other pixels there.
// A whole row here starts after the tables, fills exactly the width with runs of at least one
// pixel, ends with its zero count, and lies within its length and the file. `rows` is the
// number of rows of the one channel.
bool sgi_rows_are_whole(FileBytes& file, const SgiHeader& header, std::uint64_t rows) {
  const std::uint64_t tables_end = 512 + 8 * rows;
  std::vector<unsigned char> tables(8 * rows);
  if (!file.read_at(512, tables.data(), tables.size())) return false;
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint64_t offset = big_endian_32(&tables[4 * row]);
    const std::uint64_t length = big_endian_32(&tables[4 * (rows + row)]);
    if (offset < tables_end || offset + length > file.size()) return false;
    file.seek_to(std::int64_t(offset));
    std::uint64_t x = 0;
    for (;;) {
      const int code = file.next_byte();
      if (code < 0) return false;
      const unsigned count = code & 0x7F;
      if (count == 0) break;
      if (count > header.width - x) return false;  // a run past the row's end
      x += count;
      if (!file.skip((code & 0x80) ? count : 1)) return false;
    }
    // The row's zero count came before its end, or after its length.
    if (x < header.width || std::uint64_t(file.position()) - offset > length) return false;
  }
  return true;
}

}  // namespace

// A run of 2 bytes (a count and a value) stands for 127 pixels.
FormatLook sgi_look(FileBytes& file) {
  FormatLook look;
  SgiHeader header;
  if (!read_sgi_header(file, header)) {
    look.capacity = no_capacity_bound();
    return look;
  }
  look.size_declared = sgi_header(header, look.declared);
  look.capacity =
      holds_at_most(header.run_length ? times(file.size(), kSgiRunPixels) / 2 : file.size());
  // Only a one-channel picture is decoded (others are refused by their kind), and only one that
  // the file can hold is walked: a row costs the walk at most a code a pixel.
  if (!look.size_declared || !look.declared.can_be_8bit) return look;
  look.safe_to_decode = sgi_header_agrees(header);
  if (look.safe_to_decode && header.run_length &&
      can_hold(look.capacity, look.declared.width, look.declared.height))
    look.safe_to_decode = sgi_rows_are_whole(file, header, look.declared.height);
  return look;
}
