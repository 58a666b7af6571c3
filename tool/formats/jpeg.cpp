// JPEG. A JNG's colour data, and a PICT's embedded stream, are decoded (and reported) as JPEG too.
#include <cstring>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// The most pixels a byte of a JPEG file can stand for. With Huffman coding every 8x8 block costs
// at least one bit, so 512; arithmetic coding and the rarer processes get no bound. The markers
// are found as the decoder finds them: bytes between segments are skipped as garbage, a marker it
// does not know is passed over without a length (the library lets the decoder go on after one),
// and the first frame header decides.
std::uint64_t jpeg_pixels_per_byte(CheckedStream& input) {
  std::FILE* stream = input.stream;
  if (std::fseek(stream, 2, SEEK_SET) != 0) return kNoLimit;  // past the start-of-image marker
  for (;;) {
    int code = std::fgetc(stream);
    while (code != EOF && code != 0xFF) code = std::fgetc(stream);
    while (code == 0xFF) code = std::fgetc(stream);  // fill bytes
    if (code == EOF) return kNoLimit;
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) return 512;
    if (code >= 0xC3 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      return kNoLimit;
    }
    if (code == 0xDA || code == 0xD9) return kNoLimit;  // scan or end before any frame header
    const bool has_length = code == 0xC4 || code == 0xCC || (code >= 0xDB && code <= 0xDD) ||
                            (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
    if (!has_length) continue;
    const int high = std::fgetc(stream), low = std::fgetc(stream);
    if (high == EOF || low == EOF) return kNoLimit;
    if (std::fseek(stream, long(high << 8 | low) - 2, SEEK_CUR) != 0) return kNoLimit;
  }
}

bool jpeg_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                   std::uint64_t file_size) {
  return times(width, height) <= times(file_size, jpeg_pixels_per_byte(input));
}

// libjpeg's warnings that it filled in or skipped coefficients: the data ran out, a marker came
// in the middle of entropy-coded data, a code did not decode, a restart marker was missing (it
// resynchronises by skipping data), or the scans do not add up to the image. Extraneous bytes
// before a marker, unknown JFIF revisions and the like change no pixel and are not listed. The
// library passes on only the first warning of each decode.
bool jpeg_message_shows_damage(const char* message) {
  static const char* const kDamage[] = {
      "Premature end of JPEG file",
      "premature end of data segment",
      "bad Huffman code",
      "bad arithmetic code",
      "instead of RST",
      "Inconsistent progression sequence",
      "Invalid SOS parameters for sequential JPEG",
  };
  for (const char* damage : kDamage) {
    if (std::strstr(message, damage) != nullptr) return true;
  }
  return false;
}

}  // namespace

FormatRules jpeg_rules() {
  FormatRules rules;
  rules.file_can_hold = jpeg_can_hold;
  rules.message_shows_damage = jpeg_message_shows_damage;
  return rules;
}
