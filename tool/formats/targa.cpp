// TARGA, uncompressed or run-length encoded.
#include <cstdio>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Images of types 9 to 11 are run-length encoded.
bool is_run_length_targa(CheckedStream& input) {
  unsigned char start[3] = {0, 0, 0};
  return read_at(input, 0, start, 3) && start[2] >= 9 && start[2] <= 11;
}

// The run-length decoder reads through a cache that comes up short on whole files; cut ones are
// found by walking their packets.
CutSign targa_cut_sign(CheckedStream& input) {
  return is_run_length_targa(input) ? CutSign::kNone : CutSign::kAnyShortRead;
}

// A 2-byte packet (header and one 8-bit pixel) stands for 128 pixels at most.
bool targa_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                    std::uint64_t file_size) {
  return times(width, height) <= times(file_size, is_run_length_targa(input) ? 64 : 1);
}

// The run-length decoder reads through a cache that it refills past the end of the file without
// noticing, and so decodes a cut file from stale bytes; and it writes a packet that runs past the
// last pixel beyond the end of the bitmap. Walking the packets tells whether the file holds
// exactly the pixels its header promises. Uncompressed TARGA needs no walk: its decoder's reads
// past the end show.
bool targa_is_whole(CheckedStream& input) {
  std::FILE* stream = input.stream;
  unsigned char header[18];
  if (!read_at(input, 0, header, sizeof header)) return false;
  const unsigned image_type = header[2];
  if (image_type < 9 || image_type > 11) return true;  // not run-length encoded
  const unsigned map_length = little_endian_16(header + 5);
  const unsigned map_entry_bits = header[7];
  const long pixels_at = 18L + header[0] + long(map_length) * ((map_entry_bits + 7) / 8);
  const std::uint64_t pixels =
      std::uint64_t(little_endian_16(header + 12)) * little_endian_16(header + 14);
  const unsigned pixel_bytes = (header[16] + 7u) / 8u;
  if (pixel_bytes == 0 || std::fseek(stream, pixels_at, SEEK_SET) != 0) return false;
  std::uint64_t decoded = 0;
  while (decoded < pixels) {
    const int packet = std::fgetc(stream);
    if (packet == EOF) return false;
    const unsigned count = (packet & 0x7F) + 1u;
    if (count > pixels - decoded) return false;
    const long data_bytes = long((packet & 0x80) ? pixel_bytes : count * pixel_bytes);
    if (std::fseek(stream, data_bytes - 1, SEEK_CUR) != 0 || std::fgetc(stream) == EOF)
      return false;
    decoded += count;
  }
  return true;
}

}  // namespace

FormatRules targa_rules() {
  FormatRules rules;
  rules.cut_sign_of = targa_cut_sign;
  rules.file_can_hold = targa_can_hold;
  rules.decoder_can_take = targa_is_whole;
  return rules;
}
