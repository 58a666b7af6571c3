// What the loader knows about each image format: whether its decoder can produce an image that
// passes the 8-bit gate, how a cut file shows in its reads, what a file of a given size can hold,
// what its decoder cannot survive, and which of its diagnostics say that data was made up.
#ifndef BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H
#define BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H

#include <FreeImage.h>

#include <cstdint>

#include "tool/checked_io.h"

// How a format's decoder shows that it ran out of file.
enum class CutSign {
  kAnyShortRead,        // it reads exactly what the file's structure says is there
  kReadFindingNothing,  // it reads ahead in blocks, so the last one legitimately comes up short
  kNone,                // it reads past the end of whole files; cuts are found otherwise
};

// What a format's header declares, read from the file where the library has no header-only load.
struct DeclaredImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool can_be_8bit = true;  // false: the decoder would make an image of another kind
};

// What the loader asks of one format. Every function may read `input` anywhere (the caller
// rewinds it); a null function means the format needs no such step.
struct FormatRules {
  // False when the library's decoder can never produce an 8-bit standard bitmap from this format:
  // its files are refused by the gate without their pixels being decoded.
  bool can_decode_to_8bit = true;

  // How a cut shows; `cut_sign_of` decides instead where it depends on the file.
  CutSign cut_sign = CutSign::kReadFindingNothing;
  CutSign (*cut_sign_of)(CheckedStream& input) = nullptr;

  // For a format with no header-only load: reads the declared size (and kind) from the file.
  // False when the file shows none, which leaves the decoder to judge it.
  bool (*read_header)(CheckedStream& input, DeclaredImage& declared) = nullptr;

  // False when a file of `file_size` bytes cannot hold an 8-bit `width` x `height` image even at
  // the format's strongest compression, reckoned on the bytes the file really has and never on
  // counts that it declares. Where a feature of the format has no bound at all, the picture is
  // believed up to kUnboundedFeatureAllowancePixels (tool/decode_limits.h) instead; a format with
  // no such function gets only that allowance.
  bool (*file_can_hold)(std::uint64_t width, std::uint64_t height, CheckedStream& input,
                        std::uint64_t file_size) = nullptr;

  // Bytes a pixel that the decoder keeps in working memory beside the 8-bit bitmap, beyond the
  // usual (see limit_decoding): counted before the decode in the memory it needs.
  std::uint64_t decoder_bytes_per_pixel = 0;

  // False when the file is malformed in a way that the decoder does not survive or does not
  // notice (runs past the image, missing rows): such files are refused before it runs.
  bool (*decoder_can_take)(CheckedStream& input) = nullptr;

  // True when `message`, raised by this format's decoder during a successful decode, says that it
  // skipped or made up image data.
  bool (*message_shows_damage)(const char* message) = nullptr;
};

// The rules of `format`; formats the project knows nothing special about get the defaults above.
const FormatRules& format_rules(FREE_IMAGE_FORMAT format);

#endif  // BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H
