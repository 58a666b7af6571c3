// Guards for the library's decoders, format by format.
#include "tool/library_guards.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the next double-quoted string as the XPM decoder does: after the opening quote, up to
// the closing one; the decoder then sees it only up to its first NUL. False at the end of file.
bool next_quoted_string(std::FILE* stream, std::string& text) {
  int c;
  while ((c = std::fgetc(stream)) != EOF && c != '"') {
  }
  if (c == EOF) return false;
  text.clear();
  while ((c = std::fgetc(stream)) != EOF && c != '"') text += static_cast<char>(c);
  if (c == EOF) return false;
  text.resize(std::strlen(text.c_str()));
  return true;
}

// The XPM decoder trusts the file: it reads each pixel string for the full width whatever its
// length, formats an unknown colour name into a 256-byte buffer, and leaks a colour string that
// is too short. So every string it will read must be present, closed and long enough, and colour
// strings short.
bool xpm_is_whole(std::FILE* stream) {
  int c;
  while ((c = std::fgetc(stream)) != EOF && c != '{') {
  }
  std::string text;
  if (c == EOF || !next_quoted_string(stream, text)) return false;
  long long width = 0, height = 0, colours = 0, characters_per_pixel = 0;
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld", &width, &height, &colours,
                  &characters_per_pixel) != 4) {
    return false;
  }
  if (width <= 0 || height <= 0 || colours <= 0 || characters_per_pixel <= 0 || width > INT32_MAX ||
      height > INT32_MAX || colours > INT32_MAX || characters_per_pixel > 64) {
    return false;
  }
  constexpr std::size_t kLongestColourString = 200;
  for (long long i = 0; i < colours; ++i) {
    if (!next_quoted_string(stream, text)) return false;
    if (text.size() < std::size_t(characters_per_pixel) || text.size() > kLongestColourString)
      return false;
  }
  const std::uint64_t row_characters = std::uint64_t(width) * std::uint64_t(characters_per_pixel);
  for (long long y = 0; y < height; ++y) {
    if (!next_quoted_string(stream, text) || text.size() < row_characters) return false;
  }
  return true;
}

// The run-length decoder for TARGA reads through a cache that it refills past the end of the file
// without noticing, and so decodes a cut file from stale bytes; and it writes a packet that runs
// past the last pixel beyond the end of the bitmap. Walking the packets tells whether the file
// holds exactly the pixels its header promises. Uncompressed TARGA needs no walk: its decoder's
// reads past the end show.
bool targa_is_whole(std::FILE* stream) {
  unsigned char header[18];
  if (std::fread(header, 1, sizeof header, stream) != sizeof header) return false;
  const unsigned image_type = header[2];
  if (image_type < 9 || image_type > 11) return true;  // not run-length encoded
  const unsigned map_length = header[5] | header[6] << 8;
  const unsigned map_entry_bits = header[7];
  const long pixels_at = 18L + header[0] + long(map_length) * ((map_entry_bits + 7) / 8);
  const std::uint64_t pixels =
      std::uint64_t(header[12] | header[13] << 8) * (header[14] | header[15] << 8);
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

bool decoder_can_take(FREE_IMAGE_FORMAT format, CheckedStream& input) {
  if (format != FIF_XPM && format != FIF_TARGA) return true;
  if (std::fseek(input.stream, 0, SEEK_SET) != 0) return false;
  return format == FIF_XPM ? xpm_is_whole(input.stream) : targa_is_whole(input.stream);
}
