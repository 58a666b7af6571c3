// TIFF and BigTIFF: the view of a tiled file without SamplesPerPixel, which the library refuses
// though the entry's absence means 1 sample a pixel.
#include "tool/formats/tiff_view.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/formats/file_bytes.h"
#include "tool/formats/tiff_codecs.h"
#include "tool/input_view.h"

namespace {

// The first directory of a TIFF or BigTIFF, and what the view needs of it.
constexpr std::uint64_t kMostEntries = 4096;  // far more than any writer's first directory
constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagSamplesPerPixel = 277;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagSubDirectories = 330;
constexpr std::uint16_t kTagTileWidth = 322;
constexpr std::uint16_t kTagTileOffsets = 324;
constexpr std::uint16_t kTagTileByteCounts = 325;
constexpr std::uint16_t kTagExifDirectory = 34665;
constexpr std::uint16_t kTagGpsDirectory = 34853;
constexpr std::uint16_t kTagInteroperabilityDirectory = 40965;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIfd = 13;
constexpr std::uint16_t kTypeLong8 = 16;
constexpr std::uint16_t kTypeIfd8 = 18;

// The bytes of one value of a TIFF field type, 0 for a type that libtiff does not know (and
// whose entry it skips).
std::uint64_t tiff_type_bytes(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
      return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    default:
      return 0;
  }
}

// A TIFF's layout: classic (32-bit offsets) or BigTIFF (64-bit), in the file's byte order.
struct TiffLayout {
  bool little = true;
  bool big_tiff = false;
  std::size_t header_bytes() const { return big_tiff ? 16 : 8; }
  std::size_t count_bytes() const { return big_tiff ? 8 : 2; }  // a directory's entry count
  std::size_t entry_bytes() const { return big_tiff ? 20 : 12; }
  std::size_t offset_bytes() const { return big_tiff ? 8 : 4; }  // a value field, an offset
  std::uint64_t read(const unsigned char* bytes, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
      value |= std::uint64_t(bytes[little ? i : size - 1 - i]) << (8 * i);
    return value;
  }
  void put(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) const {
    for (std::size_t i = 0; i < size; ++i)
      bytes[at + (little ? i : size - 1 - i)] = char(value >> (8 * i));
  }
};

// One entry of a directory, as the file stores it.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::uint64_t value_at = 0;  // where its values are in the file, when out of line
  bool out_of_line = false;
};

// The entry whose bytes are at `bytes`: its values out of line where they take more than the
// value field, as libtiff reads them.
TiffEntry entry_at(const TiffLayout& layout, const unsigned char* bytes) {
  TiffEntry entry;
  entry.tag = std::uint16_t(layout.read(bytes, 2));
  entry.type = std::uint16_t(layout.read(bytes + 2, 2));
  entry.count = layout.read(bytes + 4, layout.offset_bytes());
  entry.out_of_line = times(entry.count, tiff_type_bytes(entry.type)) > layout.offset_bytes();
  if (entry.out_of_line)
    entry.value_at = layout.read(bytes + 4 + layout.offset_bytes(), layout.offset_bytes());
  return entry;
}

// Reads the first `pieces` values of the integral array `entry` (whose bytes, as the directory
// holds them, are at `bytes`) into `values`, inline or in blocks from the file. False when the
// array is of another type, holds fewer values, or cannot be read.
bool read_first_values(FileBytes& file, const TiffLayout& layout, const unsigned char* bytes,
                       std::uint32_t pieces, std::vector<std::uint64_t>& values) {
  const TiffEntry entry = entry_at(layout, bytes);
  if (entry.type != kTypeShort && entry.type != kTypeLong && entry.type != kTypeLong8) return false;
  if (entry.count < pieces) return false;
  const std::size_t size = std::size_t(tiff_type_bytes(entry.type));
  values.resize(pieces);
  if (!entry.out_of_line) {
    for (std::uint32_t i = 0; i < pieces; ++i)
      values[i] = layout.read(bytes + 4 + layout.offset_bytes() + i * size, size);
    return true;
  }
  constexpr std::uint32_t kBlock = 512;
  std::vector<unsigned char> block(kBlock * size);
  for (std::uint32_t first = 0; first < pieces; first += kBlock) {
    const std::uint32_t in_block = std::min(kBlock, pieces - first);
    if (!file.read_at(std::int64_t(entry.value_at + std::uint64_t(first) * size), block.data(),
                      in_block * size)) {
      return false;
    }
    for (std::uint32_t i = 0; i < in_block; ++i)
      values[first + i] = layout.read(block.data() + i * size, size);
  }
  return true;
}

// Rewrites the array entry at `bytes` to hold exactly the `values` checked, the first of its own:
// their count, and, where they now fit in its value field, the values themselves (libtiff then
// reads them there); out of line, they stay where the file has them.
void write_exact_array(const TiffLayout& layout, std::string& bytes, std::size_t at,
                       const std::vector<std::uint64_t>& values) {
  const std::size_t offset_bytes = layout.offset_bytes();
  const std::uint16_t type =
      std::uint16_t(layout.read(reinterpret_cast<const unsigned char*>(bytes.data()) + at + 2, 2));
  const std::size_t size = std::size_t(tiff_type_bytes(type));
  layout.put(bytes, at + 4, offset_bytes, values.size());
  if (values.size() * size > offset_bytes) return;
  layout.put(bytes, at + 4 + offset_bytes, offset_bytes, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    layout.put(bytes, at + 4 + offset_bytes + i * size, size, values[i]);
}

}  // namespace

InputView tiff_view(FileBytes& file, const TiffPieces& read_by_library) {
  const std::uint64_t size = file.size();
  InputView view{std::int64_t(size)};
  if (!read_by_library.tiled || read_by_library.count == 0) return InputView();
  unsigned char header[16];
  if (!file.read_at(0, header, 8)) return InputView();
  TiffLayout layout;
  layout.little = header[0] == 'I' && header[1] == 'I';
  if (!layout.little && !(header[0] == 'M' && header[1] == 'M')) return InputView();
  const std::uint64_t version = layout.read(header + 2, 2);
  if (version == 43) {
    // BigTIFF: 8-byte offsets, then two bytes of 0, then the first directory's offset.
    if (!file.read_at(8, header + 8, 8) || layout.read(header + 4, 2) != 8 ||
        layout.read(header + 6, 2) != 0) {
      return InputView();
    }
    layout.big_tiff = true;
  } else if (version != 42) {
    return InputView();
  }
  const std::size_t header_bytes = layout.header_bytes(), count_bytes = layout.count_bytes();
  const std::size_t entry_bytes = layout.entry_bytes(), offset_bytes = layout.offset_bytes();
  const std::uint64_t directory_at =
      layout.read(header + header_bytes - offset_bytes, offset_bytes);
  unsigned char count_field[8];
  if (directory_at > size || !file.read_at(std::int64_t(directory_at), count_field, count_bytes)) {
    return InputView();
  }
  const std::uint64_t entries = layout.read(count_field, count_bytes);
  if (entries == 0 || entries > kMostEntries) return InputView();
  // The entries and the next directory's offset.
  std::string directory(std::size_t(entries * entry_bytes + offset_bytes), '\0');
  const std::uint64_t entries_at = directory_at + count_bytes;
  if (!file.read_at(std::int64_t(entries_at), &directory[0], directory.size())) return InputView();
  const auto bytes_of = [&](std::uint64_t i) {
    return reinterpret_cast<const unsigned char*>(directory.data()) + i * entry_bytes;
  };

  // The directory as libtiff reads it: of a tag that comes more than once, the first entry alone
  // (libtiff ignores the others). The view's copy holds those entries and no others, so that
  // what it shows the decoder is what the tool read.
  std::vector<bool> seen(65536, false);
  std::vector<std::uint64_t> kept;
  bool tile_width = false, strip_arrays = false;
  std::uint64_t offsets = entries, counts = entries;  // their entries' indices, when there
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint16_t tag = std::uint16_t(layout.read(bytes_of(i), 2));
    if (tag == kTagSamplesPerPixel) return InputView();
    if (seen[tag]) continue;
    seen[tag] = true;
    kept.push_back(i);
    if (tag == kTagTileWidth) tile_width = true;
    // libtiff reads strip and tile arrays into one place: the later entry's wins.
    if (tag == kTagStripOffsets || tag == kTagStripByteCounts) strip_arrays = true;
    if (tag == kTagTileOffsets) offsets = i;
    if (tag == kTagTileByteCounts) counts = i;
  }
  // Without both arrays libtiff makes up what it lacks, or refuses the file.
  if (!tile_width || strip_arrays || offsets == entries || counts == entries) return InputView();
  // The tool's reading of the pieces must be libtiff's: an array shorter than the picture's tiles
  // libtiff pads with zeros, one longer it reads only as far as the tiles.
  const std::uint32_t pieces = read_by_library.count;
  std::vector<std::uint64_t> piece_offsets, piece_counts;
  if (!read_first_values(file, layout, bytes_of(offsets), pieces, piece_offsets) ||
      !read_first_values(file, layout, bytes_of(counts), pieces, piece_counts)) {
    return InputView();
  }
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (piece_offsets[i] != read_by_library.offsets[i] ||
        piece_counts[i] != read_by_library.byte_counts[i]) {
      return InputView();
    }
  }

  // The copy's entries: those kept, in their order, with SamplesPerPixel = 1 before the first
  // with a larger tag, and the arrays of exactly the pieces checked.
  std::string spp(entry_bytes, '\0');
  layout.put(spp, 0, 2, kTagSamplesPerPixel);
  layout.put(spp, 2, 2, kTypeShort);
  layout.put(spp, 4, offset_bytes, 1);      // a count of 1
  layout.put(spp, 4 + offset_bytes, 2, 1);  // the value, in the first two bytes of the field
  std::string written;
  bool spp_written = false;
  for (const std::uint64_t i : kept) {
    if (!spp_written && layout.read(bytes_of(i), 2) > kTagSamplesPerPixel) {
      written += spp;
      spp_written = true;
    }
    const std::size_t at = written.size();
    written.append(reinterpret_cast<const char*>(bytes_of(i)), entry_bytes);
    if (i == offsets) write_exact_array(layout, written, at, piece_offsets);
    if (i == counts) write_exact_array(layout, written, at, piece_counts);
  }
  if (!spp_written) written += spp;
  const std::uint64_t written_entries = kept.size() + 1;

  const std::uint64_t copy_at = size + (size & 1);
  const std::uint64_t copy_end =
      copy_at + count_bytes + written_entries * entry_bytes + offset_bytes;
  if (!layout.big_tiff && copy_end > 0xFFFFFFFFu) return InputView();
  std::string start(reinterpret_cast<const char*>(header), header_bytes);
  layout.put(start, header_bytes - offset_bytes, offset_bytes, copy_at);
  std::string count(count_bytes, '\0');
  layout.put(count, 0, count_bytes, written_entries);
  const std::string copy = std::string((size & 1) != 0 ? 1 : 0, '\0') + count + written +
                           directory.substr(std::size_t(entries * entry_bytes));
  view.add_own_bytes(start);
  view.add_file_range(std::int64_t(header_bytes), std::int64_t(size) - std::int64_t(header_bytes));
  view.add_own_bytes(copy);
  // The reads that libtiff makes of the view's own bytes: the header (a BigTIFF's in two), then
  // the directory's count, its entries and the next directory's offset. No other is allowed.
  view.allow_own_read(0, 8);
  if (layout.big_tiff) view.allow_own_read(8, 8);
  view.allow_own_read(std::int64_t(copy_at), std::int64_t(count_bytes));
  view.allow_own_read(std::int64_t(copy_at + count_bytes),
                      std::int64_t(written_entries * entry_bytes));
  view.allow_own_read(std::int64_t(copy_at + count_bytes + written_entries * entry_bytes),
                      std::int64_t(offset_bytes));

  // What the copy points at stays the file's own: values stored out of line, the directories
  // that entries point to, and the pieces.
  for (std::uint64_t i = 0; i < written_entries; ++i) {
    const unsigned char* bytes =
        reinterpret_cast<const unsigned char*>(written.data()) + i * entry_bytes;
    const TiffEntry e = entry_at(layout, bytes);
    const std::uint64_t type_bytes = tiff_type_bytes(e.type);
    if (type_bytes == 0) continue;  // libtiff skips it
    if (e.out_of_line) {
      const std::uint64_t value_bytes = times(e.count, type_bytes);
      if (value_bytes > size) return InputView();
      view.keep_file_bytes(std::int64_t(e.value_at), std::int64_t(value_bytes));
    }
    if (e.tag == kTagSubDirectories || e.tag == kTagExifDirectory || e.tag == kTagGpsDirectory ||
        e.tag == kTagInteroperabilityDirectory || e.type == kTypeIfd || e.type == kTypeIfd8) {
      if (e.count == 1 && !e.out_of_line && type_bytes >= 4) {
        const std::uint64_t at = layout.read(bytes + 4 + offset_bytes, std::size_t(type_bytes));
        view.keep_file_bytes(std::int64_t(std::min<std::uint64_t>(at, size)),
                             std::int64_t(count_bytes));
      }
    }
  }
  for (std::uint32_t i = 0; i < pieces; ++i)
    view.keep_file_bytes(std::int64_t(piece_offsets[i]), std::int64_t(piece_counts[i]));
  return view;
}
