// Sun raster files: raw, or byte-encoded (0x80, a count, a value: up to 256 bytes in 3).
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr std::uint32_t kByteEncoded = 2;

bool ras_can_hold(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                  std::uint64_t file_size) {
  unsigned char header[32];
  if (!read_at(input, 0, header, sizeof header)) return true;
  const bool encoded = big_endian_32(header + 20) == kByteEncoded;
  const std::uint64_t most = encoded ? times(file_size, 256) / 3 : file_size;
  return times(width, height) <= most;
}

}  // namespace

FormatRules ras_rules() {
  FormatRules rules;
  rules.file_can_hold = ras_can_hold;
  return rules;
}
