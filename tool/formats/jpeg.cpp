// JPEG. A JNG's colour data, and a PICT's embedded stream, are decoded (and reported) as JPEG too.
#include <cstring>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Huffman coding is bound by kHuffmanJpegPixelsPerByte (tool/formats/expansion_bounds.h).
//
// Arithmetic coding has no bound worth the name. Its coder keeps an interval A between 0x8000 and
// 0x10000 and emits a bit each time A falls below 0x8000 and is doubled; the likelier outcome of a
// decision takes away the less likely one's estimate, Qe, which is 0x0001 at the smallest, so one
// bit covers 0x8000 decisions at most. Every scan spends at least one decision on every block it
// covers, so inside a scan a byte stands for 2^24 pixels at most (libjpeg-turbo codes a 20000 x
// 20000 white page with one black block at its end in 61 bytes of scan data, 6.6 Mi pixels a
// byte): a file of 179 bytes could claim 30000 x 30000. And the coder leaves out the zero bytes
// that end a scan, which the decoder makes up without a warning, so the blocks after a scan's last
// change cost nothing at all (the same page without its black block has 7 bytes of scan data). So
// an arithmetic-coded picture is believed up to the allowance, whatever its size in bytes.

struct JpegCoding {
  bool found = false;       // false: no frame header before the first scan or the end
  bool arithmetic = false;  // the frame's process codes with the arithmetic coder
};

// The markers are found as the decoder finds them: bytes between segments are skipped as garbage,
// a marker it does not know is passed over without a length (the library lets the decoder go on
// after one), and the first frame header decides.
JpegCoding jpeg_coding(FileBytes& file) {
  JpegCoding coding;
  file.seek_to(2);  // past the start-of-image marker
  for (;;) {
    int code = file.next_byte();
    while (code >= 0 && code != 0xFF) code = file.next_byte();
    while (code == 0xFF) code = file.next_byte();                 // fill bytes
    if (code < 0 || code == 0xDA || code == 0xD9) return coding;  // no frame header first
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      coding.found = true;
      coding.arithmetic = code >= 0xC9;
      return coding;
    }
    const bool has_length = code == 0xC4 || code == 0xCC || (code >= 0xDB && code <= 0xDD) ||
                            (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
    if (!has_length) continue;
    const int high = file.next_byte(), low = file.next_byte();
    if (high < 0 || low < 0) return coding;
    if (!file.skip(long(high << 8 | low) - 2)) return coding;
  }
}

}  // namespace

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

// The Huffman bound applies to every process coded so (lossless scans spend a bit a pixel at
// least), the allowance to arithmetic coding, and to a file whose first frame header cannot be
// found, which the decoder refuses anyway.
FormatLook jpeg_look(FileBytes& file) {
  FormatLook look;
  const JpegCoding coding = jpeg_coding(file);
  if (coding.found && !coding.arithmetic) {
    look.capacity = holds_at_most(times(file.size(), kHuffmanJpegPixelsPerByte));
  }
  return look;
}
