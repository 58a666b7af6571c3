// GIF: the library has no header-only load for it, so the first frame's size is read here.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tool/formats/block_reader.h"
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The first image descriptor (0x2C, 10 bytes): after the header and logical screen descriptor,
// the global colour table if there is one, and extensions (0x21, a label, then sub-blocks).
// `descriptor_at` gets its offset.
bool gif_first_image(FileBytes& file, unsigned char (&descriptor)[10], long& descriptor_at) {
  unsigned char screen[13];
  if (!file.read_at(0, screen, sizeof screen)) return false;
  long offset = 13;
  if (screen[10] & 0x80) offset += 3L << ((screen[10] & 7) + 1);
  while (file.read_at(offset, descriptor, 1)) {
    descriptor_at = offset;
    if (descriptor[0] == 0x2C) return file.read_at(offset, descriptor, sizeof descriptor);
    if (descriptor[0] != 0x21) return false;
    offset += 2;
    for (unsigned char length = 1; length != 0; offset += 1 + length) {
      if (!file.read_at(offset, &length, 1)) return false;
    }
  }
  return false;
}

// The decoder makes a 1- or 4-bit image where the image's colour table, or without one the
// global table, has at most 16 entries, and an 8-bit image otherwise (no table at all too).
bool gif_makes_8bit(unsigned char screen_flags, const unsigned char (&descriptor)[10]) {
  const unsigned char flags = (descriptor[9] & 0x80) != 0 ? descriptor[9] : screen_flags;
  return (flags & 0x80) == 0 || (flags & 7) + 1 > 4;
}

// The decoder fills only the first row of an interlaced image of 2 to 4 rows, leaving the others
// as they were allocated, so such files are refused as damaged; with one row, and from 5 rows on,
// it decodes interlaced images exactly. (Images of another kind are refused undecoded anyway.)
bool gif_rows_decodable(const unsigned char (&descriptor)[10]) {
  const bool interlaced = (descriptor[9] & 0x40) != 0;
  const unsigned height = little_endian_16(descriptor + 7);
  return !interlaced || height < 2 || height > 4;
}

// The 8 bytes at `bytes`, the first the lowest.
std::uint64_t little_endian_64(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The bytes of an image's LZW codes, gathered from their sub-blocks (a length byte, then that
// many bytes, until a length of 0) 64 KiB at a time into one buffer, from which the codes are
// read many bits at once.
class GifCodeBytes {
 public:
  static constexpr std::size_t kGathered = 64 * 1024;

  GifCodeBytes(FileBytes& file, std::int64_t from) : bytes_(kGathered + 8), blocks_(file, from) {}

  // Gathers the next bytes of the codes in place of those before; false when there are none,
  // with file_cut() telling whether the file ended before their length of 0.
  bool gather() {
    length_ = 0, used_ = 0;
    while (!ended_ && length_ < kGathered) {
      if (block_left_ == 0) {
        if (!blocks_.have(1)) {
          ended_ = file_cut_ = true;
          break;
        }
        block_left_ = *blocks_.next();
        blocks_.advance(1);
        ended_ = block_left_ == 0;
        continue;
      }
      if (!blocks_.have(1)) {
        ended_ = file_cut_ = true;
        break;
      }
      const std::size_t count = std::min({block_left_, blocks_.available(), kGathered - length_});
      std::memcpy(bytes_.data() + length_, blocks_.next(), count);
      blocks_.advance(count);
      length_ += count, block_left_ -= count;
    }
    return length_ > 0;
  }
  bool file_cut() const { return file_cut_; }

  // The gathered bytes not yet taken; 8 bytes can be read from any of them.
  const unsigned char* untaken() const { return bytes_.data() + used_; }
  std::size_t untaken_count() const { return length_ - used_; }
  void take(std::size_t count) { used_ += count; }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t length_ = 0, used_ = 0;
  BlockReader blocks_;
  std::size_t block_left_ = 0;
  bool ended_ = false, file_cut_ = false;
};

// The first image's LZW codes, read from their sub-blocks after the local colour table: the
// decoder takes a code that is neither in its table nor the next one to be added, where other
// decoders refuse it or make other pixels of it. A whole stream has no such code and gives every
// pixel before its end code or the end of its data (the pixels are counted by the length of each
// code's string, with no pixel memory). Codes past the last pixel are not read; a stream that
// the file cuts is left to the decoder, whose reads show the cut.
bool gif_codes_are_whole(FileBytes& file, long descriptor_at,
                         const unsigned char (&descriptor)[10]) {
  long at = descriptor_at + 10;
  if (descriptor[9] & 0x80) at += 3L << ((descriptor[9] & 7) + 1);
  unsigned char min_size = 0;
  if (!file.read_at(at, &min_size, 1)) return true;
  // Other decoders refuse sizes past 11, and 0; the decoder reads 0 as codes of one colour, and
  // 12 or more as codes past its string table.
  if (min_size < 1 || min_size > 11) return false;
  const std::uint64_t pixels =
      std::uint64_t(little_endian_16(descriptor + 5)) * little_endian_16(descriptor + 7);
  constexpr unsigned kMostCodes = 4096;
  std::uint32_t lengths[kMostCodes];  // of each code's string
  const unsigned clear = 1u << min_size, end = clear + 1;
  for (unsigned code = 0; code < clear; ++code) lengths[code] = 1;
  unsigned size = min_size + 1u, next = clear + 2;
  int previous = -1;
  std::uint64_t decoded = 0;
  std::uint64_t bits = 0;  // the bits not yet taken, the first in the lowest
  unsigned bit_count = 0;
  GifCodeBytes data(file, at + 1);
  // The gathered bytes not yet taken, from `taken` on: kept here rather than in `data` so that
  // the loop holds them in registers.
  const unsigned char* taken = data.untaken();
  const unsigned char* last = taken;  // 8 bytes can be read from any byte before it
  while (decoded < pixels) {
    if (bit_count < size) {
      if (taken < last) {
        // As many whole bytes as the bits can take; the bits of a part of the next byte that come
        // with them are its own, taken again with it.
        bits |= little_endian_64(taken) << bit_count;
        taken += (63 - bit_count) >> 3;
        bit_count |= 56;
      } else {
        data.take(std::size_t(taken - data.untaken()));
        while (bit_count < size) {
          if (data.untaken_count() == 0 && !data.gather())
            return data.file_cut();  // a cut, or the data ends short of the pixels
          bits |= std::uint64_t(*data.untaken()) << bit_count;
          data.take(1);
          bit_count += 8;
        }
        taken = data.untaken();
        last = taken + (data.untaken_count() >= 8 ? data.untaken_count() - 7 : 0);
      }
    }
    const unsigned code = unsigned(bits) & ((1u << size) - 1);
    bits >>= size, bit_count -= size;
    if (code == clear) {
      size = min_size + 1u, next = clear + 2, previous = -1;
      continue;
    }
    if (code == end) return false;  // short of the pixels
    if (previous < 0) {
      if (code > clear) return false;
      decoded += 1, previous = int(code);
      continue;
    }
    if (code > next || (code == next && next == kMostCodes)) return false;
    const std::uint32_t added = lengths[previous] + 1;
    decoded += code < next ? lengths[code] : added;
    if (next < kMostCodes) {
      lengths[next++] = added;
      if (next == 1u << size && size < 12) ++size;
    }
    previous = int(code);
  }
  return true;
}

}  // namespace

// The first frame's size is the declared one; without a first image the decoder judges the file.
FormatLook gif_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = holds_at_most(times(file.size(), kGifLzwPixelsPerByte));
  unsigned char descriptor[10];
  long descriptor_at = 0;
  if (!gif_first_image(file, descriptor, descriptor_at)) return look;
  look.size_declared = true;
  look.declared.width = little_endian_16(descriptor + 5);
  look.declared.height = little_endian_16(descriptor + 7);
  unsigned char screen_flags = 0;
  look.declared.can_be_8bit =
      file.read_at(10, &screen_flags, 1) && gif_makes_8bit(screen_flags, descriptor);
  look.safe_to_decode =
      !look.declared.can_be_8bit ||
      (gif_rows_decodable(descriptor) && gif_codes_are_whole(file, descriptor_at, descriptor));
  return look;
}
