// The PNM family: PBM, PGM and PPM, each as text or binary.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

// The PNM plugins share one decoder, which reads any PNM file whatever the plugin that identified
// it (every PGM and PPM file is identified as PBM): a PGM of at most 255 grey levels decodes to
// 8 bits, other PNM files to 1, 16, 24 or 48. The header-only load tells them apart.
//
// The PNM formats share one signature test, so whether the file is text or binary is told by its
// magic number: "P1" to "P3" are text, "P4" to "P6" binary. The text forms read one character
// past the last number and check every number they need. Uncompressed: a byte per 8-bit pixel in
// binary, at least two characters in text.
FormatLook pnm_look(FileBytes& file) {
  FormatLook look;
  unsigned char magic[2] = {0, 0};
  const bool text =
      file.read_at(0, magic, 2) && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '3';
  look.cut_sign = text ? CutSign::kNone : CutSign::kAnyShortRead;
  look.capacity = holds_at_most(file.size());
  return look;
}
