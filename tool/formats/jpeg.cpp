// JPEG. A JNG's colour data, and a PICT's embedded stream, are decoded (and reported) as JPEG too.
#include <cstring>

#include "tool/decode_limits.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Pixels that a byte can stand for at the strongest compression of each coding.
//
// Huffman coding spends at least one bit on every 8 x 8 block (its DC difference, in the first
// scan that covers it): 512 pixels a byte of the file.
constexpr std::uint64_t kHuffmanPixelsPerByte = 512;
//
// Arithmetic coding can spend far less. Its coder keeps an interval A between 0x8000 and 0x10000
// and emits a bit each time A falls below 0x8000 and is doubled; the likelier outcome of a
// decision takes away the less likely one's estimate, Qe, which is 0x0001 at the smallest, so one
// bit covers 0x8000 decisions at most. Every scan spends at least one decision on every block it
// covers (whether the DC difference is zero, whether the block's band ends at once, or a
// refinement bit), and every block is in some scan: 64 x 0x8000 pixels a bit, 2^24 a byte of
// entropy-coded data (a lossless scan spends a decision a pixel, less). Only the bytes after the
// first scan's header count. libjpeg-turbo codes a 20000 x 20000 white page with one black block
// at its end in 61 bytes of scan data, 6.6 Mi pixels a byte. But the coder leaves out the zero
// bytes that end a scan, which the decoder makes up, so the blocks after a scan's last change can
// cost nothing (the same page without its black block has 7 bytes of scan data): beyond what its
// bytes hold, a picture is believed up to the allowance.
constexpr std::uint64_t kArithmeticPixelsPerByte = std::uint64_t(1) << 24;

struct JpegCoding {
  bool found = false;              // false: no frame header before the first scan or the end
  bool arithmetic = false;         // the frame's process codes with the arithmetic coder
  std::uint64_t scan_data_at = 0;  // for arithmetic coding: where the first scan's data starts
};

// The markers are found as the decoder finds them: bytes between segments are skipped as garbage,
// a marker it does not know is passed over without a length (the library lets the decoder go on
// after one), and the first frame header decides.
JpegCoding jpeg_coding(CheckedStream& input) {
  JpegCoding coding;
  std::FILE* stream = input.stream;
  if (std::fseek(stream, 2, SEEK_SET) != 0) return coding;  // past the start-of-image marker
  for (;;) {
    int code = std::fgetc(stream);
    while (code != EOF && code != 0xFF) code = std::fgetc(stream);
    while (code == 0xFF) code = std::fgetc(stream);  // fill bytes
    if (code == EOF || code == 0xD9) return coding;
    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame && !coding.found) {
      coding.found = true;
      coding.arithmetic = code >= 0xC9;
      if (!coding.arithmetic) return coding;
    }
    if (code == 0xDA && !coding.found) return coding;  // a scan before any frame header
    const bool has_length = frame || code == 0xC4 || code == 0xCC || code == 0xDA ||
                            (code >= 0xDB && code <= 0xDD) || (code >= 0xE0 && code <= 0xEF) ||
                            code == 0xFE;
    if (!has_length) continue;
    const int high = std::fgetc(stream), low = std::fgetc(stream);
    if (high == EOF || low == EOF) return coding;  // the scan data starts nowhere
    if (std::fseek(stream, long(high << 8 | low) - 2, SEEK_CUR) != 0) return coding;
    if (code == 0xDA) {
      const long at = std::ftell(stream);
      coding.scan_data_at = at > 0 ? std::uint64_t(at) : 0;
      return coding;
    }
  }
}

// A file whose first frame header cannot be found bounds nothing and gets the allowance; the
// decoder refuses it anyway.
bool jpeg_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                   std::uint64_t file_size) {
  const std::uint64_t pixels = times(width, height);
  const JpegCoding coding = jpeg_coding(input);
  if (!coding.found) return pixels <= kUnboundedFeatureAllowancePixels;
  if (!coding.arithmetic) return pixels <= times(file_size, kHuffmanPixelsPerByte);
  const std::uint64_t scan_bytes = coding.scan_data_at != 0 && coding.scan_data_at < file_size
                                       ? file_size - coding.scan_data_at
                                       : 0;
  return pixels <= times(scan_bytes, kArithmeticPixelsPerByte) ||
         pixels <= kUnboundedFeatureAllowancePixels;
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
