// MNG and JNG, which share the library's chunk reader: an MNG decodes to its first embedded PNG
// (IHDR) or JNG (JHDR) image; a JNG has a header-only load.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kIhdr = 0x49484452, kJhdr = 0x4A484452, kMend = 0x4D454E44,
                        kIend = 0x49454E44;

// The type of the first image's header chunk, and its size.
bool first_image(CheckedStream& input, std::uint32_t& type, DeclaredImage& declared) {
  long offset = 8;  // the signature
  for (int chunk = 0; chunk < 100000; ++chunk) {
    unsigned char bytes[16];
    if (!read_at(input, offset, bytes, 8)) return false;
    type = big_endian_32(bytes + 4);
    if (type == kMend) return false;
    if (type == kIhdr || type == kJhdr) {
      if (!read_at(input, offset + 8, bytes + 8, 8)) return false;
      declared.width = big_endian_32(bytes + 8);
      declared.height = big_endian_32(bytes + 12);
      return true;
    }
    offset += 12 + long(big_endian_32(bytes));  // length, type, data, CRC
  }
  return false;
}

bool mng_header(CheckedStream& input, DeclaredImage& declared) {
  std::uint32_t type = 0;
  return first_image(input, type, declared);
}

// PNG data inflates 1032 times at most, each row a filter byte and at least a bit a pixel; JPEG
// data costs at least a bit per 8x8 block.
bool mng_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  std::uint32_t type = 0;
  DeclaredImage declared;
  if (!first_image(input, type, declared)) return true;
  if (type == kJhdr) return times(width, height) <= times(file_size, 512);
  return times(height, 1 + (width + 7) / 8) <= times(file_size, 1032);
}

// The decoder reads chunks until an image's end (IEND) or the stream's (MEND); at the end of the
// file its failed reads keep the last chunk's name and CRC, so it can loop there for ever, and a
// chunk longer than the file loses its previous buffer. Every chunk up to the first end must lie
// inside the file.
bool mng_chunks_are_whole(CheckedStream& input) {
  long offset = 8;  // the signature
  for (;;) {
    unsigned char chunk[8];
    if (!read_at(input, offset, chunk, sizeof chunk)) return false;
    const std::uint32_t length = big_endian_32(chunk), type = big_endian_32(chunk + 4);
    const long next = offset + 12 + long(length);
    unsigned char crc[4];
    if (!read_at(input, next - 4, crc, sizeof crc)) return false;
    if (type == kIend || type == kMend) return true;
    offset = next;
  }
}

// A JNG's JPEG stream costs at least a bit per 8x8 block.
bool jng_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  return times(width, height) <= times(file_size, 512);
}

}  // namespace

// MNG and JNG share the chunk reader.
FormatRules mng_rules() {
  FormatRules rules;
  rules.read_header = mng_header;
  rules.file_can_hold = mng_can_hold;
  rules.decoder_can_take = mng_chunks_are_whole;
  return rules;
}

FormatRules jng_rules() {
  FormatRules rules;
  rules.file_can_hold = jng_can_hold;
  rules.decoder_can_take = mng_chunks_are_whole;
  return rules;
}
