// TIFF and BigTIFF: the view of a tiled file without SamplesPerPixel, which the library refuses
// though the entry's absence means 1 sample a pixel.
#include "tool/formats/tiff_view.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/formats/file_bytes.h"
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
  std::uint64_t value_at = 0;  // where its values are: in the file, or (inline) in the entry
  bool out_of_line = false;
};

// Keeps in `view` the pieces (tiles or strips) of the arrays `offsets` and `counts`: the data that
// libtiff reads at each offset. Their values are read in blocks from the file; false when they
// cannot be (the view is then given up by the caller).
bool keep_tiff_pieces(FileBytes& file, const TiffLayout& layout, const TiffEntry& offsets,
                      const TiffEntry& counts, const std::string& directory,
                      std::uint64_t entries_at, InputView& view) {
  const std::uint64_t offset_size = tiff_type_bytes(offsets.type);
  const std::uint64_t count_size = tiff_type_bytes(counts.type);
  const auto integral = [](std::uint16_t type) {
    return type == kTypeShort || type == kTypeLong || type == kTypeLong8;
  };
  if (!integral(offsets.type) || !integral(counts.type)) return false;
  // A piece's value from its array: inline, from the copy of the directory, or from the file.
  constexpr std::uint64_t kBlock = 512;
  std::vector<unsigned char> offset_block, count_block;
  const auto value = [&](const TiffEntry& entry, std::uint64_t size, std::uint64_t i,
                         std::vector<unsigned char>& block,
                         std::uint64_t& block_first) -> std::int64_t {
    if (!entry.out_of_line) {
      return std::int64_t(layout.read(reinterpret_cast<const unsigned char*>(directory.data()) +
                                          (entry.value_at - entries_at) + i * size,
                                      std::size_t(size)));
    }
    if (block.empty() || i < block_first || i >= block_first + block.size() / size) {
      block_first = i - i % kBlock;
      const std::uint64_t values = std::min(kBlock, entry.count - block_first);
      block.assign(std::size_t(values * size), 0);
      if (!file.read_at(std::int64_t(entry.value_at + block_first * size), block.data(),
                        block.size()))
        return -1;
    }
    return std::int64_t(layout.read(block.data() + (i - block_first) * size, std::size_t(size)));
  };
  std::uint64_t offsets_first = 0, counts_first = 0;
  const std::uint64_t pieces = std::min(offsets.count, counts.count);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const std::int64_t at = value(offsets, offset_size, i, offset_block, offsets_first);
    const std::int64_t length = value(counts, count_size, i, count_block, counts_first);
    if (at < 0 || length < 0) return false;
    view.keep_file_bytes(at, length);
  }
  return true;
}

}  // namespace

InputView tiff_view(FileBytes& file) {
  const std::uint64_t size = file.size();
  InputView view{std::int64_t(size)};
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
  const auto entry_of = [&](std::uint64_t i) {
    const unsigned char* bytes =
        reinterpret_cast<const unsigned char*>(directory.data()) + i * entry_bytes;
    TiffEntry entry;
    entry.tag = std::uint16_t(layout.read(bytes, 2));
    entry.type = std::uint16_t(layout.read(bytes + 2, 2));
    entry.count = layout.read(bytes + 4, offset_bytes);
    const std::uint64_t value_bytes = times(entry.count, tiff_type_bytes(entry.type));
    entry.out_of_line = value_bytes > offset_bytes;
    entry.value_at = entry.out_of_line ? layout.read(bytes + 4 + offset_bytes, offset_bytes)
                                       : entries_at + i * entry_bytes + 4 + offset_bytes;
    return entry;
  };
  bool tiled = false;
  std::uint64_t insert_at = entries;  // the first entry with a larger tag
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint16_t tag = entry_of(i).tag;
    if (tag == kTagSamplesPerPixel) return InputView();
    if (tag == kTagTileWidth) tiled = true;
    if (tag > kTagSamplesPerPixel && insert_at == entries) insert_at = i;
  }
  if (!tiled) return InputView();

  const std::uint64_t copy_at = size + (size & 1);
  const std::uint64_t copy_end = copy_at + count_bytes + (entries + 1) * entry_bytes + offset_bytes;
  if (!layout.big_tiff && copy_end > 0xFFFFFFFFu) return InputView();
  std::string start(reinterpret_cast<const char*>(header), header_bytes);
  layout.put(start, header_bytes - offset_bytes, offset_bytes, copy_at);
  std::string entry(entry_bytes, '\0');
  layout.put(entry, 0, 2, kTagSamplesPerPixel);
  layout.put(entry, 2, 2, kTypeShort);
  layout.put(entry, 4, offset_bytes, 1);      // a count of 1
  layout.put(entry, 4 + offset_bytes, 2, 1);  // the value, in the first two bytes of the field
  std::string copy((size & 1) != 0 ? 1 : 0, '\0');
  std::string count(count_bytes, '\0');
  layout.put(count, 0, count_bytes, entries + 1);
  copy += count + directory.substr(0, std::size_t(insert_at * entry_bytes)) + entry +
          directory.substr(std::size_t(insert_at * entry_bytes));
  view.add_own_bytes(start);
  view.add_file_range(std::int64_t(header_bytes), std::int64_t(size) - std::int64_t(header_bytes));
  view.add_own_bytes(copy);

  // What the directory points at stays the file's own: values stored out of line, the
  // directories that entries point to, and the pieces.
  TiffEntry offsets, counts;
  bool have_offsets = false, have_counts = false;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const TiffEntry e = entry_of(i);
    const std::uint64_t type_bytes = tiff_type_bytes(e.type);
    if (type_bytes == 0) continue;  // libtiff skips it
    if (e.out_of_line) {
      const std::uint64_t bytes = times(e.count, type_bytes);
      if (bytes > size) return InputView();
      view.keep_file_bytes(std::int64_t(e.value_at), std::int64_t(bytes));
    }
    if (e.tag == kTagSubDirectories || e.tag == kTagExifDirectory || e.tag == kTagGpsDirectory ||
        e.tag == kTagInteroperabilityDirectory || e.type == kTypeIfd || e.type == kTypeIfd8) {
      if (e.count == 1 && !e.out_of_line && type_bytes >= 4) {
        const std::uint64_t at = layout.read(
            reinterpret_cast<const unsigned char*>(directory.data()) + (e.value_at - entries_at),
            std::size_t(type_bytes));
        view.keep_file_bytes(std::int64_t(std::min<std::uint64_t>(at, size)),
                             std::int64_t(count_bytes));
      }
    }
    if (e.tag == kTagStripOffsets || e.tag == kTagTileOffsets) offsets = e, have_offsets = true;
    if (e.tag == kTagStripByteCounts || e.tag == kTagTileByteCounts) counts = e, have_counts = true;
  }
  // Without both arrays libtiff makes up what it lacks, or refuses the file.
  if (!have_offsets || !have_counts ||
      !keep_tiff_pieces(file, layout, offsets, counts, directory, entries_at, view)) {
    return InputView();
  }
  return view;
}
