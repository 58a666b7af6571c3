// BMP.
#include <algorithm>
#include <string>
#include <vector>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Uncompressed unless the info header says run-length encoding (1: 8-bit runs, 2: 4-bit runs);
// OS/2 headers (12 bytes) cannot compress, and bit fields (3) only mask uncompressed pixels. A run
// is two bytes for 255 pixels at most, but one code can end a line or the picture early and a
// delta can skip 255 x 255 pixels, so a run-length picture is believed up to the allowance even
// where its bytes could not hold it.
FileCapacity bmp_capacity(FileBytes& file) {
  unsigned char info[20];
  if (!file.read_at(14, info, sizeof info)) return no_capacity_bound();  // the decoder refuses it
  const std::uint32_t compression = little_endian_32(info + 16);
  const bool run_length = little_endian_32(info) >= 40 && (compression == 1 || compression == 2);
  if (!run_length) return holds_at_most(file.size());
  return holds_at_most_or_allowance(times(file.size(), kBmpRunPixels) / 2);
}

// The decoder reads the palette after the info header, then seeks to the pixel data's offset
// without checking it: an offset inside the header or palette decodes those bytes as pixels.
bool bmp_pixels_after_palette(FileBytes& file) {
  unsigned char header[30];
  if (!file.read_at(0, header, sizeof header)) return true;  // the decoder refuses it
  const std::uint32_t pixels_at = little_endian_32(header + 10);
  const std::uint32_t info_size = little_endian_32(header + 14);
  const unsigned bits =
      info_size == 12 ? little_endian_16(header + 24) : little_endian_16(header + 28);
  if (info_size != 12 && (info_size < 40 || info_size > 124)) return true;
  std::uint64_t palette = 0;
  if (bits == 1 || bits == 4 || bits == 8) {
    std::uint64_t colours = 1u << bits;
    if (info_size != 12) {
      unsigned char used[4];
      if (!file.read_at(46, used, sizeof used)) return true;
      const std::uint32_t declared = little_endian_32(used);
      if (declared != 0 && declared < colours) colours = declared;
    }
    palette = colours * (info_size == 12 ? 3 : 4);
  }
  return pixels_at >= 14 + info_size + palette;
}

constexpr std::uint32_t kRunLength8 = 1;

// Where an 8-bit run-length stream that starts at `pixels_at`, for a picture `height` rows high,
// ends its last row with an end-of-line code straight before the end-of-bitmap code, which the
// decoder refuses though the two together say no more than the end-of-bitmap alone: the offset
// of that end-of-line, or -1 when the stream does not end so (or cannot be walked to its end,
// which the decoder then judges). Rows are counted by end-of-line codes and the rows that deltas
// skip.
std::int64_t end_of_line_before_end(FileBytes& file, std::uint32_t pixels_at,
                                    std::uint64_t height) {
  // The stream is read a block at a time: a code is two bytes, and streams are long.
  constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<unsigned char> block(kBlockBytes);
  std::int64_t block_at = 0;
  std::size_t block_length = 0;
  const auto byte_at = [&](std::int64_t offset) -> int {
    if (offset < block_at || std::uint64_t(offset - block_at) >= block_length) {
      block_at = offset;
      block_length = file.seek_to(offset) ? file.read(block.data(), block.size()) : 0;
      if (block_length == 0) return -1;
    }
    return block[std::size_t(offset - block_at)];
  };
  std::uint64_t row = 0;
  for (std::int64_t at = pixels_at;;) {
    const int count = byte_at(at), value = byte_at(at + 1);
    if (count < 0 || value < 0) return -1;
    const std::int64_t code_at = at;
    at += 2;
    if (count != 0) continue;  // a run
    switch (value) {
      case 0:  // end of line
        if (row + 1 == height) return byte_at(at) == 0 && byte_at(at + 1) == 1 ? code_at : -1;
        ++row;
        break;
      case 1:  // end of bitmap
        return -1;
      case 2: {  // delta: columns, then rows
        const int rows = byte_at(at + 1);
        if (byte_at(at) < 0 || rows < 0) return -1;
        row += std::uint64_t(rows);
        at += 2;
        break;
      }
      default:  // literal bytes, padded to an even count
        at += value + (value & 1);
        break;
    }
    if (row >= height) return -1;
  }
}

// An 8-bit run-length stream that starts at `pixels_at`, walked code by code: the decoder cuts a
// run that passes its row's end (the padding of a row of `picture_width` pixels) short (and reads
// on from the middle of such a literal run, taking pixels for codes), lets a delta move past the
// row's end or below the picture, and ignores every run once its row is past the last. Other
// decoders do otherwise with each. A whole stream keeps every run inside its row and every delta
// inside the picture; a stream that the file cuts before its end-of-bitmap code is left to the
// decoder, whose reads show the cut.
bool bmp_runs_stay_in_rows(FileBytes& file, std::uint32_t pixels_at, std::uint64_t picture_width,
                           std::uint64_t height) {
  // A row may fill its padding too, as GraphicsMagick's rows do: the decoder's bitmap row holds
  // it, and every decoder leaves it out of the picture.
  const std::uint64_t width = (picture_width + 3) / 4 * 4;
  if (!file.seek_to(pixels_at)) return true;
  std::uint64_t x = 0, row = 0;
  for (;;) {
    const int count = file.next_byte(), value = file.next_byte();
    if (count < 0 || value < 0) return true;
    if (count != 0) {  // a run of `count` pixels
      if (row >= height || std::uint64_t(count) > width - x) return false;
      x += std::uint64_t(count);
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0, ++row;
        break;
      case 1:  // end of bitmap
        return true;
      case 2: {  // delta: columns, then rows
        const int columns = file.next_byte(), rows = file.next_byte();
        if (columns < 0 || rows < 0) return true;
        if (std::uint64_t(columns) > width - x ||
            std::uint64_t(rows) > height - std::min(row, height))
          return false;
        x += std::uint64_t(columns), row += std::uint64_t(rows);
        break;
      }
      default:  // `value` literal pixels, padded to an even count
        if (row >= height || std::uint64_t(value) > width - x) return false;
        x += std::uint64_t(value);
        if (!file.skip(value + (value & 1))) return true;
        break;
    }
  }
}

// Whether an 8-bit run-length file's runs stay in their rows (bmp_runs_stay_in_rows); true for
// other files, and for headers the decoder judges itself.
bool bmp_runs_are_whole(FileBytes& file) {
  unsigned char header[34];
  if (!file.read_at(0, header, sizeof header)) return true;
  const std::uint32_t info_size = little_endian_32(header + 14);
  if (info_size < 40 || little_endian_32(header + 30) != kRunLength8 ||
      little_endian_16(header + 28) != 8)
    return true;
  const std::int64_t width = std::int32_t(little_endian_32(header + 18));
  const std::int64_t height = std::int32_t(little_endian_32(header + 22));
  if (width <= 0 || height == 0) return true;
  return bmp_runs_stay_in_rows(file, little_endian_32(header + 10), std::uint64_t(width),
                               std::uint64_t(height < 0 ? -height : height));
}

// The file as the decoder accepts it, where it is valid but the decoder refuses its form: a
// version 4 or 5 info header (108 or 124 bytes) becomes the 40-byte header it begins with (its
// other fields describe only colour, which the tool does not use, and an embedded colour profile
// that it points to is left in place, unread), and an 8-bit run-length stream loses an
// end-of-line code that comes straight before its end-of-bitmap. Bit-field files keep their
// header: their masks follow a 40-byte header, but lie inside the longer ones. The palette and
// the pixels are kept as the file's bytes, moved whole. An empty view when nothing needs to
// change. Called only for a file whose pixels start after its palette (bmp_pixels_after_palette),
// so after its info header.
InputView bmp_view(FileBytes& file) {
  const std::int64_t file_size = std::int64_t(file.size());
  InputView view(file_size);
  unsigned char header[54];
  if (!file.read_at(0, header, sizeof header)) return view;
  const std::uint32_t pixels_at = little_endian_32(header + 10);
  const std::uint32_t info_size = little_endian_32(header + 14);
  const std::uint32_t compression = little_endian_32(header + 30);
  const unsigned bits = little_endian_16(header + 28);
  if (info_size < 40 || info_size > 124 || compression > 2) {
    return view;  // a header the decoder judges itself, or a bit-field file
  }
  const bool long_header = info_size == 108 || info_size == 124;
  std::int64_t end_of_line = -1;
  if (compression == kRunLength8 && bits == 8) {
    const std::int32_t height = std::int32_t(little_endian_32(header + 22));
    if (height > 0) end_of_line = end_of_line_before_end(file, pixels_at, std::uint64_t(height));
  }
  if (!long_header && end_of_line < 0) return view;

  std::int64_t from = 0;
  // Bytes of the header left out before the palette.
  const std::uint32_t dropped = long_header ? info_size - 40 : 0;
  if (long_header) {
    std::string start(reinterpret_cast<const char*>(header), sizeof header);
    const std::uint32_t stated_size = little_endian_32(header + 2);
    const std::uint32_t size = stated_size >= dropped ? stated_size - dropped : stated_size;
    const std::uint32_t offset = pixels_at - dropped;
    for (int i = 0; i < 4; ++i) {
      start[2 + i] = char(size >> (8 * i));
      start[10 + i] = char(offset >> (8 * i));
      start[14 + i] = char(40u >> (8 * i));
    }
    view.add_own_bytes(start);
    from = 14 + std::int64_t(info_size);
  }
  const std::int64_t palette_at = 14 + std::int64_t(info_size - dropped);
  const std::int64_t pixels_in_view = std::int64_t(pixels_at - dropped);
  if (end_of_line >= 0) {
    view.add_file_range(from, end_of_line - from);
    view.keep_file_bytes(palette_at, pixels_in_view - palette_at);
    view.keep_file_bytes(pixels_in_view, end_of_line - pixels_at);
    from = end_of_line + 2;
  }
  const std::int64_t rest_at = view.size();
  view.add_file_range(from, file_size - from);
  if (end_of_line < 0) {
    view.keep_file_bytes(palette_at, pixels_in_view - palette_at);
    view.keep_file_bytes(pixels_in_view, file_size - std::int64_t(pixels_at));
  } else {
    view.keep_file_bytes(rest_at, file_size - from);
  }
  return view;
}

}  // namespace

FormatLook bmp_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = bmp_capacity(file);
  look.safe_to_decode = bmp_pixels_after_palette(file) && bmp_runs_are_whole(file);
  if (look.safe_to_decode) look.view = bmp_view(file);
  return look;
}
