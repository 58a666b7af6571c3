// IFF: ILBM (interleaved bit planes) and PBM (chunky) pictures, raw or ByteRun1-coded.
#include <cstdio>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct BitmapHeader {
  bool chunky = false;  // "PBM ": a byte a pixel; otherwise one bit plane after another
  std::uint64_t width = 0, height = 0;
  unsigned planes = 0;
  bool compressed = false;
};

// The first chunk of a FORM is normally its bitmap header; chunks are padded to even sizes.
bool read_bitmap_header(CheckedStream& input, BitmapHeader& header) {
  unsigned char form[12];
  if (!read_at(input, 0, form, sizeof form) || big_endian_32(form) != 0x464F524D) return false;
  const std::uint32_t type = big_endian_32(form + 8);
  if (type != 0x494C424D && type != 0x50424D20) return false;  // "ILBM", "PBM "
  header.chunky = type == 0x50424D20;
  long offset = 12;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char bytes[8 + 20];
    if (!read_at(input, offset, bytes, 8)) return false;
    const std::uint32_t size = big_endian_32(bytes + 4);
    if (big_endian_32(bytes) == 0x424D4844) {  // "BMHD"
      if (!read_at(input, offset + 8, bytes + 8, 20)) return false;
      header.width = big_endian_16(bytes + 8);
      header.height = big_endian_16(bytes + 10);
      header.planes = bytes[16] + (bytes[17] & 1);  // a mask is one more plane
      header.compressed = bytes[18] == 1;
      return true;
    }
    offset += 8 + long(size) + long(size & 1);
  }
  return false;
}

// Up to 8 planes decode to an 8-bit image, 24 to a 24-bit one; the decoder refuses the rest.
bool iff_header(CheckedStream& input, DeclaredImage& declared) {
  BitmapHeader header;
  if (!read_bitmap_header(input, header) || (header.planes > 8 && header.planes != 24))
    return false;
  declared.width = header.width;
  declared.height = header.height;
  declared.can_be_8bit = header.planes <= 8;
  return true;
}

// A ByteRun1 run of 2 bytes stands for 128 bytes; each row holds a byte a pixel (PBM) or, per
// plane, a bit a pixel padded to 16 bits (ILBM).
bool iff_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  BitmapHeader header;
  if (!read_bitmap_header(input, header)) return true;
  const std::uint64_t row_bytes =
      header.chunky ? (width + 1) / 2 * 2 : times(header.planes, (width + 15) / 16 * 2);
  return times(row_bytes, height) <= times(file_size, header.compressed ? 64 : 1);
}

// Rows of `row_bytes` from `stream`: raw, or ByteRun1-coded (n < 128: n + 1 literal bytes;
// n > 128: the next byte 257 - n times; 128: nothing). Each coded row must end exactly at the
// row's end, with every byte in the file.
bool rows_are_whole(std::FILE* stream, const BitmapHeader& header, std::uint64_t row_bytes) {
  if (!header.compressed) {
    const long rows_end = std::ftell(stream) + long(times(row_bytes, header.height));
    return std::fseek(stream, 0, SEEK_END) == 0 && std::ftell(stream) >= rows_end;
  }
  for (std::uint64_t y = 0; y < header.height; ++y) {
    for (std::uint64_t x = 0; x < row_bytes;) {
      const int code = std::fgetc(stream);
      if (code == EOF) return false;
      if (code == 128) continue;
      const std::uint64_t count = code < 128 ? std::uint64_t(code) + 1 : 257u - unsigned(code);
      if (count > row_bytes - x) return false;
      const long data_bytes = code < 128 ? long(count) : 1;
      if (std::fseek(stream, data_bytes - 1, SEEK_CUR) != 0 || std::fgetc(stream) == EOF)
        return false;
      x += count;
    }
  }
  return true;
}

// The decoder walks the FORM's chunks until their sizes use up the FORM's size exactly (an
// overshoot wraps around, and it then reads at the end of the file for ever), and decodes the
// body's rows without checking that runs stay in their row (a chunky row takes whole runs past its
// end and a run of no-ops at the end of the file loops; a planar row drops the rest of a run).
// Images of other kinds are left to the gate.
bool iff_chunks_and_rows_are_whole(CheckedStream& input) {
  unsigned char form[12];
  if (!read_at(input, 0, form, sizeof form)) return true;  // the decoder refuses it
  std::uint64_t left = big_endian_32(form + 4) - 4u;       // as the decoder counts, in 32 bits
  left &= 0xFFFFFFFF;
  BitmapHeader header;
  const bool has_header = read_bitmap_header(input, header);
  if (has_header && header.planes > 8) return true;  // the gate refuses it undecoded
  long offset = 12;
  while (left != 0) {
    unsigned char chunk[8];
    if (!read_at(input, offset, chunk, sizeof chunk)) return false;
    const std::uint64_t size = big_endian_32(chunk + 4), padded = size + (size & 1);
    if (big_endian_32(chunk) == 0x424F4459) {  // "BODY": the decoder returns after it
      if (!has_header) return true;            // it refuses a body without a bitmap header
      const std::uint64_t row_bytes = header.chunky
                                          ? (header.width + 1) / 2 * 2
                                          : times(header.planes, (header.width + 15) / 16 * 2);
      return std::fseek(input.stream, offset + 8, SEEK_SET) == 0 &&
             rows_are_whole(input.stream, header, row_bytes);
    }
    if (padded + 8 > left) return false;
    left -= padded + 8;
    offset += 8 + long(padded);
  }
  return true;
}

}  // namespace

FormatRules iff_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;  // it reads each chunk exactly
  rules.read_header = iff_header;
  rules.file_can_hold = iff_can_hold;
  rules.decoder_can_take = iff_chunks_and_rows_are_whole;
  return rules;
}
