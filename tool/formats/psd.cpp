// PSD: the composite image, raw or PackBits-coded (the decoder takes no other coding for it).
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// A 2-byte PackBits run stands for 128 bytes, and every 8-bit pixel is at least a byte.
bool psd_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  return times(width, height) <= times(file_size, 64);
}

}  // namespace

FormatRules psd_rules() {
  FormatRules rules;
  rules.file_can_hold = psd_can_hold;
  return rules;
}
