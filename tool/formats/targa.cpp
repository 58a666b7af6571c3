// TARGA, uncompressed or run-length encoded.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The run-length decoder reads through a cache that it refills past the end of the file without
// noticing, and so decodes a cut file from stale bytes; and it writes a packet that runs past the
// last pixel beyond the end of the bitmap. Walking the packets tells whether the file holds
// exactly the pixels its header promises. They start after the colour map, which the decoder (as
// others do) skips only when the map type says there is one: with type 0, the map that the header
// declares is read as packets.
bool targa_packets_are_whole(FileBytes& file, const unsigned char (&header)[18]) {
  const unsigned map_length = header[1] != 0 ? little_endian_16(header + 5) : 0;
  const unsigned map_entry_bits = header[7];
  const long pixels_at = 18L + header[0] + long(map_length) * ((map_entry_bits + 7) / 8);
  const std::uint64_t pixels =
      std::uint64_t(little_endian_16(header + 12)) * little_endian_16(header + 14);
  const unsigned pixel_bytes = (header[16] + 7u) / 8u;
  if (pixel_bytes == 0 || !file.seek_to(pixels_at)) return false;
  std::uint64_t decoded = 0;
  while (decoded < pixels) {
    const int packet = file.next_byte();
    if (packet < 0) return false;
    const unsigned count = (packet & 0x7F) + 1u;
    if (count > pixels - decoded) return false;
    const long data_bytes = long((packet & 0x80) ? pixel_bytes : count * pixel_bytes);
    if (!file.skip(data_bytes)) return false;
    decoded += count;
  }
  return std::uint64_t(file.position()) <= file.size();  // the last packet's data is there
}

// The decoder takes the rows of a four-way interleaved picture (descriptor bits 6 and 7: 2) in
// stored order, while ImageMagick and GraphicsMagick put them in their places: such a header is
// not read as others read it, so it is not taken.
bool targa_rows_in_stored_order(const unsigned char (&header)[18]) {
  return (header[17] >> 6) != 2;
}

// For an 8-bit picture the decoder skips a colour map of its length times its entry's bits over 8
// bytes, where other decoders (and the walk) skip whole bytes for each entry: with entries of 15
// bits, say, the pixels are read from another place.
bool targa_map_size_agrees(const unsigned char (&header)[18]) {
  return header[16] != 8 || header[1] == 0 || header[7] % 8 == 0;
}

}  // namespace

// Images of types 9 to 11 are run-length encoded: their decoder reads through a cache that comes
// up short on whole files, so cut ones are found by walking their packets, and a 2-byte packet
// (header and one 8-bit pixel) stands for 128 pixels at most. Uncompressed TARGA needs no walk:
// its decoder's reads past the end show.
FormatLook targa_look(FileBytes& file) {
  FormatLook look;
  unsigned char header[18];
  const bool has_header = file.read_at(0, header, sizeof header);
  // The image type alone decides the coding, even in a file too short for the whole header.
  unsigned char start[3] = {0, 0, 0};
  const bool run_length = file.read_at(0, start, 3) && start[2] >= 9 && start[2] <= 11;
  look.cut_sign = run_length ? CutSign::kNone : CutSign::kAnyShortRead;
  look.capacity = holds_at_most(times(file.size(), run_length ? kTargaPacketPixelsPerByte : 1));
  look.safe_to_decode = has_header && targa_rows_in_stored_order(header) &&
                        targa_map_size_agrees(header) &&
                        (!run_length || targa_packets_are_whole(file, header));
  return look;
}
