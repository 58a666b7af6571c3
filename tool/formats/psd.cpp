// PSD and PSB: the composite image, raw or PackBits-coded (the decoder takes no other coding for
// it), after the colour mode data, the image resources and the layers.
#include <algorithm>
#include <vector>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Reads a big-endian number of `bytes` (2, 4 or 8) at `offset`. False when it is not all there.
bool read_number(FileBytes& file, long offset, unsigned bytes, std::uint64_t& value) {
  unsigned char data[8];
  if (!file.read_at(offset, data, bytes)) return false;
  value = 0;
  for (unsigned i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return true;
}

// The offset `length` bytes past `at`, in `next`, when it still lies within the file's
// `file_size` bytes; false otherwise. Lengths come from the file: checked before they are added.
bool offset_within(std::uint64_t at, std::uint64_t length, std::uint64_t file_size, long& next) {
  if (at > file_size || length > file_size - at) return false;
  next = long(at + length);
  return true;
}

// The bytes that the decoder reads of an image resource of `id` whose size, padded to even, is
// `size`, with `left` bytes of the resources after its header: a fixed count for the records it
// parses field by field, whatever their size says; a JPEG thumbnail's size less 28 (it reckons
// the thumbnail's end from its header's start); the size for the raw thumbnail and the data it
// keeps (IPTC, ICC profile, EXIF, XMP); and at most what is left for the others, which it skips.
std::uint64_t resource_bytes_read(std::uint32_t id, std::uint64_t size, std::uint64_t left,
                                  bool jpeg_thumbnail) {
  switch (id) {
    case 1000:  // resolution, Photoshop 2
      return 10;
    case 1005:  // resolution
      return 16;
    case 1007:  // display information
      return 14;
    case 1037:  // global angle
      return 4;
    case 1034:  // copyright flag
    case 1046:  // indexed colour count
    case 1047:  // transparency index
      return 2;
    case 1033:  // thumbnails
    case 1036:
      return jpeg_thumbnail ? size - 28 : size;
    case 1028:  // IPTC, ICC profile, EXIF and XMP data
    case 1039:
    case 1058:
    case 1059:
    case 1060:
      return size;
    default:
      return std::min(size, left);
  }
}

// The image resources as the decoder walks them: a block without the "8BIM" signature is passed
// 4 bytes at a time, and each block's data by the bytes it reads (resource_bytes_read), so a
// record whose size is not what it parses moves the walk into other bytes, as it moves the
// decoder's; the decoder takes the resources only when the walk ends exactly at their end. A
// thumbnail resource (1033 or 1036) of raw rows is read as as many rows of the stated length as
// the thumbnail's height says, whatever the resource's size, even at the end of the file (and
// rows of no bytes for ever), into a bitmap that it does not check it got.
bool thumbnails_fit(FileBytes& file, long resources_at, std::uint64_t resources_size) {
  if (resources_size > 0x7FFFFFFF) return false;  // the decoder counts them in an int
  std::uint64_t walked = 0;
  long at = resources_at;
  while (walked < resources_size) {
    unsigned char entry[7];
    if (!file.read_at(at, entry, 4)) return false;
    at += 4, walked += 4;
    if (walked % 2 != 0) return false;                 // the decoder refuses an odd place
    if (big_endian_32(entry) != 0x3842494D) continue;  // "8BIM"
    if (!file.read_at(at, entry + 4, 3)) return false;
    const long name_bytes = (1 + entry[6] + 1) / 2 * 2;  // a Pascal string padded to even
    std::uint64_t size = 0;
    if (!read_number(file, at + 2 + name_bytes, 4, size) || size > 0x7FFFFFFE) return false;
    size += size & 1;
    const long data_at = at + 6 + name_bytes;
    walked += 6 + std::uint64_t(name_bytes);
    at = data_at;
    if (walked > resources_size) return false;  // a header past the resources' end
    if (size == 0) continue;
    const std::uint32_t id = big_endian_16(entry + 4);
    bool jpeg = false;
    if (id == 1033 || id == 1036) {
      unsigned char thumbnail[16];
      if (size < 28 || !file.read_at(data_at, thumbnail, sizeof thumbnail)) return false;
      jpeg = big_endian_32(thumbnail) == 1;
      const std::uint64_t width = big_endian_32(thumbnail + 4), rows = big_endian_32(thumbnail + 8);
      const std::uint64_t row_bytes = big_endian_32(thumbnail + 12);
      if (!jpeg &&
          (width == 0 || rows == 0 || row_bytes == 0 || times(rows, row_bytes) > size - 28))
        return false;
    }
    const std::uint64_t read = resource_bytes_read(id, size, resources_size - walked, jpeg);
    at += long(read), walked += read;
  }
  return walked == resources_size;
}

// PackBits rows of `row_bytes`, `rows` of them, each the length its count gives, which must
// decode to exactly `row_bytes` bytes (no-op codes, 128, aside): the decoder copies a run that
// passes the row's end with a length that wraps around, reads on past a row's count when its last
// run straddles it, and leaves the bytes of a row that ends early as the row before left them.
bool packed_rows_fit(FileBytes& file, long counts_at, unsigned count_bytes, std::uint64_t rows,
                     std::uint64_t row_bytes) {
  const std::uint64_t file_size = file.size();
  long row_at = 0;
  if (!offset_within(std::uint64_t(counts_at), times(rows, count_bytes), file_size, row_at))
    return false;
  // The counts are read a block at a time, the rows one after another into a reused buffer.
  unsigned char counts[4096];
  std::vector<unsigned char> row;
  const std::uint64_t counts_per_block = sizeof counts / count_bytes;
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint64_t in_block = y % counts_per_block;
    if (in_block == 0) {
      const std::uint64_t block_rows = std::min(counts_per_block, rows - y);
      if (!file.read_at(counts_at + long(y * count_bytes), counts,
                        std::size_t(block_rows * count_bytes)))
        return false;
    }
    const unsigned char* count = counts + in_block * count_bytes;
    const std::uint64_t length = count_bytes == 2 ? big_endian_16(count) : big_endian_32(count);
    if (length > file_size - std::uint64_t(row_at) || !file.seek_to(row_at)) return false;
    row.resize(std::size_t(length));
    if (file.read(row.data(), row.size()) != row.size()) return false;
    std::uint64_t decoded = 0, used = 0;
    while (used < length) {
      const unsigned code = row[std::size_t(used)];
      if (code == 128) {
        ++used;
        continue;
      }
      const std::uint64_t count = code < 128 ? std::uint64_t(code) + 1 : 257u - code;
      if (count > row_bytes - decoded) return false;
      decoded += count;
      used += 1 + (code < 128 ? count : 1);
    }
    if (used != length || decoded != row_bytes) return false;
    row_at += long(length);
  }
  return true;
}

// What the decoder does not survive or does not notice: a sample depth other than 1, 8, 16 or 32
// bits (it sizes the bitmap for one depth and copies rows at another), a section that runs past
// the end of the file, a raw thumbnail with more rows than its resource holds, and composite rows
// that do not decode to exactly a row.
bool psd_safe_to_decode(FileBytes& file) {
  unsigned char header[26];
  if (!file.read_at(0, header, sizeof header) || big_endian_32(header) != 0x38425053)
    return true;                                    // the decoder refuses it
  const bool big = big_endian_16(header + 4) == 2;  // PSB: longer lengths
  const std::uint64_t channels = big_endian_16(header + 12), height = big_endian_32(header + 14);
  const std::uint64_t width = big_endian_32(header + 18), depth = big_endian_16(header + 22);
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
  // Each section's length is checked against the file before the next section's offset is
  // taken. A section that runs past the end is damage: the decoder adds the length to its offset
  // unchecked, and a PSB's 64-bit layer length wraps it round to an earlier part of the file,
  // which it then decodes as the image.
  const std::uint64_t file_size = file.size();
  std::uint64_t colour_data = 0, resources = 0, layers = 0, compression = 0;
  long resources_at = 0, layers_at = 0, image_at = 0;
  if (!read_number(file, 26, 4, colour_data)) return true;  // the decoder finds the file cut
  if (!offset_within(26 + 4, colour_data, file_size, resources_at)) return false;
  if (!read_number(file, resources_at, 4, resources)) return true;
  if (!thumbnails_fit(file, resources_at + 4, resources)) return false;
  const unsigned length_bytes = big ? 8 : 4;
  if (!offset_within(std::uint64_t(resources_at) + 4, resources, file_size, layers_at))
    return false;
  if (!read_number(file, layers_at, length_bytes, layers)) return true;
  if (!offset_within(std::uint64_t(layers_at) + length_bytes, layers, file_size, image_at))
    return false;
  if (!read_number(file, image_at, 2, compression) || compression != 1) return true;
  const std::uint64_t row_bytes = depth == 1 ? (width + 7) / 8 : times(width, depth / 8);
  return packed_rows_fit(file, image_at + 2, big ? 4 : 2, times(channels, height), row_bytes);
}

}  // namespace

// A PackBits run bounds the picture, every 8-bit pixel being at least a byte.
FormatLook psd_look(FileBytes& file) {
  FormatLook look;
  look.capacity = holds_at_most(times(file.size(), kPackBitsBytesPerByte));
  look.safe_to_decode = psd_safe_to_decode(file);
  return look;
}
