// MNG and JNG, which share the library's chunk reader: an MNG decodes to its first embedded PNG
// (IHDR) or JNG (JHDR) image; a JNG has a header-only load.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kIhdr = 0x49484452, kJhdr = 0x4A484452, kMend = 0x4D454E44,
                        kIend = 0x49454E44;

// The type of the first image's header chunk, and its size.
bool first_image(FileBytes& file, std::uint32_t& type, DeclaredImage& declared) {
  long offset = 8;  // the signature
  for (int chunk = 0; chunk < 100000; ++chunk) {
    unsigned char bytes[16];
    if (!file.read_at(offset, bytes, 8)) return false;
    type = big_endian_32(bytes + 4);
    if (type == kMend) return false;
    if (type == kIhdr || type == kJhdr) {
      if (!file.read_at(offset + 8, bytes + 8, 8)) return false;
      declared.width = big_endian_32(bytes + 8);
      declared.height = big_endian_32(bytes + 12);
      return true;
    }
    offset += 12 + long(big_endian_32(bytes));  // length, type, data, CRC
  }
  return false;
}

// The decoder reads chunks until an image's end (IEND) or the stream's (MEND); at the end of the
// file its failed reads keep the last chunk's name and CRC, so it can loop there for ever, and a
// chunk longer than the file loses its previous buffer. Every chunk up to the first end must lie
// inside the file.
bool mng_chunks_are_whole(FileBytes& file) {
  long offset = 8;  // the signature
  for (;;) {
    unsigned char chunk[8];
    if (!file.read_at(offset, chunk, sizeof chunk)) return false;
    const std::uint32_t length = big_endian_32(chunk), type = big_endian_32(chunk + 4);
    const long next = offset + 12 + long(length);
    unsigned char crc[4];
    if (!file.read_at(next - 4, crc, sizeof crc)) return false;
    if (type == kIend || type == kMend) return true;
    offset = next;
  }
}

// JPEG data costs at least a bit per 8x8 block.
FileCapacity jpeg_capacity(std::uint64_t file_size) {
  return holds_at_most(times(file_size, kHuffmanJpegPixelsPerByte));
}

}  // namespace

// An MNG's first image, PNG or JNG, bounds what the file holds.
FormatLook mng_look(FileBytes& file) {
  FormatLook look;
  std::uint32_t type = 0;
  look.size_declared = first_image(file, type, look.declared);
  if (!look.size_declared) {
    look.capacity = no_capacity_bound();
  } else if (type == kJhdr) {
    look.capacity = jpeg_capacity(file.size());
  } else {
    look.capacity = png_capacity(file.size());
  }
  look.safe_to_decode = mng_chunks_are_whole(file);
  return look;
}

FormatLook jng_look(FileBytes& file) {
  FormatLook look;
  look.capacity = jpeg_capacity(file.size());
  look.safe_to_decode = mng_chunks_are_whole(file);
  return look;
}
