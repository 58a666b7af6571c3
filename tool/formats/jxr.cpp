// JPEG XR images. Debian's build of the library reads their header, but its decoder refuses their
// pixels; the bound keeps a header that claims a huge picture from costing memory.
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Every 16 x 16 macroblock carries at least its DC coefficient, coded in a bit or more: 256 pixels
// a bit, 2048 a byte. Twice that leaves room for the container's overhead being tiny.
bool jxr_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream&,
                  std::uint64_t file_size) {
  return times(width, height) <= times(file_size, 4096);
}

}  // namespace

FormatRules jxr_rules() {
  FormatRules rules;
  rules.file_can_hold = jxr_can_hold;
  return rules;
}
