// PNG, and icons, which hold a BMP or a PNG image.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Deflate expands 1032 times at most (a 258-byte match in 2 bits); each row has a filter byte and
// at least a bit a pixel. PNG compresses further than BMP, so the bound holds for icons too.
bool png_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  const std::uint64_t least_raw = times(height, 1 + (width + 7) / 8);
  return least_raw <= times(file_size, 1032);
}

}  // namespace

FormatRules png_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kAnyShortRead;
  rules.file_can_hold = png_can_hold;
  return rules;
}

FormatRules ico_rules() {
  FormatRules rules;
  rules.file_can_hold = png_can_hold;
  return rules;
}
