// Which rules each format follows, and what every format's look shares. Defending a new format:
// its own file with a function that returns its rules (its look, and its message rule if any),
// declared here, and a row in the table.
#include <map>

#include "tool/decode_limits.h"
#include "tool/formats/format_rules.h"

FormatRules bmp_rules();
FormatRules cut_rules();
FormatRules dds_rules();
FormatRules gif_rules();
FormatRules ico_rules();
FormatRules iff_rules();
FormatRules jng_rules();
FormatRules jpeg2000_rules();
FormatRules jpeg_rules();
FormatRules jxr_rules();
FormatRules mng_rules();
FormatRules other_kind_rules();
FormatRules pcx_rules();
FormatRules pnm_rules();
FormatRules pict_rules();
FormatRules png_rules();
FormatRules psd_rules();
FormatRules ras_rules();
FormatRules sgi_rules();
FormatRules targa_rules();
FormatRules tiff_rules();
FormatRules xpm_rules();

namespace {

const std::map<FREE_IMAGE_FORMAT, FormatRules>& format_table() {
  static const std::map<FREE_IMAGE_FORMAT, FormatRules> table = {
      {FIF_BMP, bmp_rules()},
      {FIF_CUT, cut_rules()},
      {FIF_DDS, dds_rules()},
      {FIF_EXR, other_kind_rules()},
      {FIF_FAXG3, other_kind_rules()},
      {FIF_GIF, gif_rules()},
      {FIF_HDR, other_kind_rules()},
      {FIF_ICO, ico_rules()},
      {FIF_IFF, iff_rules()},
      {FIF_J2K, jpeg2000_rules()},
      {FIF_JNG, jng_rules()},
      {FIF_JP2, jpeg2000_rules()},
      {FIF_JPEG, jpeg_rules()},
      {FIF_JXR, jxr_rules()},
      {FIF_KOALA, other_kind_rules()},
      {FIF_MNG, mng_rules()},
      {FIF_PBM, pnm_rules()},
      {FIF_PBMRAW, pnm_rules()},
      {FIF_PCD, other_kind_rules()},
      {FIF_PCX, pcx_rules()},
      {FIF_PFM, other_kind_rules()},
      {FIF_PGM, pnm_rules()},
      {FIF_PGMRAW, pnm_rules()},
      {FIF_PICT, pict_rules()},
      {FIF_PNG, png_rules()},
      {FIF_PPM, pnm_rules()},
      {FIF_PPMRAW, pnm_rules()},
      {FIF_PSD, psd_rules()},
      {FIF_RAS, ras_rules()},
      {FIF_RAW, other_kind_rules()},
      {FIF_SGI, sgi_rules()},
      {FIF_TARGA, targa_rules()},
      {FIF_TIFF, tiff_rules()},
      {FIF_WBMP, other_kind_rules()},
      {FIF_WEBP, other_kind_rules()},
      {FIF_XBM, other_kind_rules()},
      {FIF_XPM, xpm_rules()},
  };
  return table;
}

}  // namespace

const FormatRules& format_rules(FREE_IMAGE_FORMAT format) {
  static const FormatRules kDefaults;
  const auto found = format_table().find(format);
  return found != format_table().end() ? found->second : kDefaults;
}

FormatLook look_at_file(FREE_IMAGE_FORMAT format, const CheckedStream& input,
                        std::uint64_t file_size) {
  const FormatRules& rules = format_rules(format);
  if (rules.look == nullptr) return FormatLook();
  FileBytes file(input, file_size);
  return rules.look(file);
}

FileCapacity holds_at_most(std::uint64_t most) {
  FileCapacity capacity;
  capacity.most = most;
  capacity.allowance_too = false;
  return capacity;
}

FileCapacity holds_at_most_or_allowance(std::uint64_t most) {
  FileCapacity capacity;
  capacity.most = most;
  return capacity;
}

FileCapacity holds_anything() { return holds_at_most(kNoLimit); }

bool can_hold(const FileCapacity& capacity, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t pixels = times(width, height);
  const std::uint64_t decoded = capacity.decoded_bytes != nullptr
                                    ? capacity.decoded_bytes(width, height, capacity.layout)
                                    : pixels;
  return decoded <= capacity.most ||
         (capacity.allowance_too && pixels <= kUnboundedFeatureAllowancePixels);
}
