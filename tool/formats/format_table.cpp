// Which rules each format follows, and what every format's look shares. Adding a format:
// its own file with its look (and its message rule, if its decoder says when it made up data),
// declared here, and a row in the table.
#include <map>

#include "tool/decode_limits.h"
#include "tool/formats/format_rules.h"

// Each format's look, in its own file.
FormatLook bmp_look(FileBytes& file);
FormatLook cut_look(FileBytes& file);
FormatLook dds_look(FileBytes& file);
FormatLook gif_look(FileBytes& file);
FormatLook ico_look(FileBytes& file);
FormatLook iff_look(FileBytes& file);
FormatLook jng_look(FileBytes& file);
FormatLook jpeg2000_look(FileBytes& file);
FormatLook jpeg_look(FileBytes& file);
FormatLook jxr_look(FileBytes& file);
FormatLook mng_look(FileBytes& file);
FormatLook other_kind_look(FileBytes& file);
FormatLook pcx_look(FileBytes& file);
FormatLook pnm_look(FileBytes& file);
FormatLook pict_look(FileBytes& file);
FormatLook png_look(FileBytes& file);
FormatLook psd_look(FileBytes& file);
FormatLook ras_look(FileBytes& file);
FormatLook sgi_look(FileBytes& file);
FormatLook targa_look(FileBytes& file);
FormatLook tiff_look(FileBytes& file);
FormatLook xpm_look(FileBytes& file);

// The message rules of the decoders that go on past damage and say so.
bool jpeg_message_shows_damage(const char* message);
bool tiff_message_shows_damage(const char* message);

namespace {

// The table is a function-local static, so it is built on the first lookup and lives until the
// program ends, which lets format_rules return references into it. A row that names only a look
// leaves message_shows_damage at its null default.
const std::map<FREE_IMAGE_FORMAT, FormatRules>& format_table() {
  static const std::map<FREE_IMAGE_FORMAT, FormatRules> table = {
      {FIF_BMP, {bmp_look}},
      {FIF_CUT, {cut_look}},
      {FIF_DDS, {dds_look}},
      {FIF_EXR, {other_kind_look}},
      {FIF_FAXG3, {other_kind_look}},
      {FIF_GIF, {gif_look}},
      {FIF_HDR, {other_kind_look}},
      {FIF_ICO, {ico_look}},
      {FIF_IFF, {iff_look}},
      {FIF_J2K, {jpeg2000_look}},
      {FIF_JNG, {jng_look}},
      {FIF_JP2, {jpeg2000_look}},
      {FIF_JPEG, {jpeg_look, jpeg_message_shows_damage}},
      {FIF_JXR, {jxr_look}},
      {FIF_KOALA, {other_kind_look}},
      {FIF_MNG, {mng_look}},
      {FIF_PBM, {pnm_look}},
      {FIF_PBMRAW, {pnm_look}},
      {FIF_PCD, {other_kind_look}},
      {FIF_PCX, {pcx_look}},
      {FIF_PFM, {other_kind_look}},
      {FIF_PGM, {pnm_look}},
      {FIF_PGMRAW, {pnm_look}},
      {FIF_PICT, {pict_look}},
      {FIF_PNG, {png_look}},
      {FIF_PPM, {pnm_look}},
      {FIF_PPMRAW, {pnm_look}},
      {FIF_PSD, {psd_look}},
      {FIF_RAS, {ras_look}},
      {FIF_RAW, {other_kind_look}},
      {FIF_SGI, {sgi_look}},
      {FIF_TARGA, {targa_look}},
      {FIF_TIFF, {tiff_look, tiff_message_shows_damage}},
      {FIF_WBMP, {other_kind_look}},
      {FIF_WEBP, {other_kind_look}},
      {FIF_XBM, {other_kind_look}},
      {FIF_XPM, {xpm_look}},
  };
  return table;
}

}  // namespace

const FormatRules& format_rules(FREE_IMAGE_FORMAT format) {
  // Static because it is returned by reference; both of its pointers are null, so callers must
  // test them before calling through them.
  static const FormatRules kDefaults;
  const auto found = format_table().find(format);
  return found != format_table().end() ? found->second : kDefaults;
}

FormatLook look_at_file(FREE_IMAGE_FORMAT format, const CheckedStream& input,
                        std::uint64_t file_size) {
  const FormatRules& rules = format_rules(format);
  // A default look has a capacity of 0 plus the allowance, so can_hold then judges a picture by
  // its pixel count alone.
  if (rules.look == nullptr) return FormatLook();
  // The reader lives only for this call, so a look must copy what it learns into the FormatLook
  // and keep no pointer to the reader.
  FileBytes file(input, file_size);
  return rules.look(file);
}

FileCapacity holds_at_most(std::uint64_t most) {
  FileCapacity capacity;
  capacity.most = most;
  // Cleared explicitly because the member defaults to true, which would let a tiny file declare
  // any picture up to the allowance.
  capacity.allowance_too = false;
  return capacity;
}

FileCapacity holds_at_most_or_allowance(std::uint64_t most) {
  FileCapacity capacity;
  capacity.most = most;
  return capacity;
}

// No 64-bit size exceeds kNoLimit, not even a saturated product, so the first test in can_hold
// passes for every picture.
FileCapacity no_capacity_bound() { return holds_at_most(kNoLimit); }

bool can_hold(const FileCapacity& capacity, std::uint64_t width, std::uint64_t height) {
  // Saturation matters here: a wrapped product could look small and pass, while a saturated one
  // fails every finite bound.
  const std::uint64_t pixels = times(width, height);
  // An ILBM picture of 10 x 4 pixels in 3 planes takes 2 bytes a plane row, so 6 a row and 24 in
  // all, which is compared instead of its 40 pixels.
  const std::uint64_t decoded = capacity.decoded_bytes != nullptr
                                    ? capacity.decoded_bytes(width, height, capacity.layout)
                                    : pixels;
  // The allowance is measured in pixels even where `most` counts decoded bytes. Without it, a
  // capacity of 1128 accepts 40 x 28 (1120) at a byte a pixel and refuses 40 x 30 (1200).
  return decoded <= capacity.most ||
         (capacity.allowance_too && pixels <= kUnboundedFeatureAllowancePixels);
}
