// What the loader knows about each image format, learnt in one look at the file before its
// decoder runs: whether the decoder can produce an image that passes the 8-bit gate, how a cut
// file shows in its reads, what the file can hold, what its decoder cannot survive, and which of
// its diagnostics say that data was made up.
#ifndef BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H
#define BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H

#include <FreeImage.h>

#include <cstdint>

#include "tool/formats/file_bytes.h"
#include "tool/input_view.h"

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

// How much picture a file's bytes can hold at the format's strongest compression, reckoned on the
// bytes the file really has and never on counts that it declares. A picture is believed when what
// it decodes to (its pixels, or the bytes that `decoded_bytes` gives) is at most `most`, or, where
// `allowance_too` says that a feature of the format has no bound at all, when its pixels are at
// most kUnboundedFeatureAllowancePixels (tool/decode_limits.h).
struct FileCapacity {
  std::uint64_t most = 0;
  bool allowance_too = true;
  // What an 8-bit `width` x `height` picture decodes from, where it is not a byte a pixel;
  // `layout` is a fact of the file's header that the format passes on.
  std::uint64_t (*decoded_bytes)(std::uint64_t width, std::uint64_t height,
                                 std::uint64_t layout) = nullptr;
  std::uint64_t layout = 0;
};

// A file that holds at most `most` pixels (or decoded bytes) and nothing beyond; one that also
// gets the allowance; and one with no bound, believed whatever it declares, where the look could
// not read what bounds it and leaves the file to the decoder.
FileCapacity holds_at_most(std::uint64_t most);
FileCapacity holds_at_most_or_allowance(std::uint64_t most);
FileCapacity no_capacity_bound();

// What a file of `file_size` bytes of deflated PNG rows can hold (png.cpp): for PNG, icons and
// MNG's PNG images.
FileCapacity png_capacity(std::uint64_t file_size);

// Whether a file of `capacity` can hold an 8-bit `width` x `height` picture.
bool can_hold(const FileCapacity& capacity, std::uint64_t width, std::uint64_t height);

// Everything the loader learns from one look at a file of a given format. The defaults stand for a
// format that the project knows nothing special about.
struct FormatLook {
  // False when the library's decoder can never produce an 8-bit standard bitmap from this format:
  // its files are refused by the gate without their pixels being decoded.
  bool can_decode_to_8bit = true;

  CutSign cut_sign = CutSign::kReadFindingNothing;

  // For a format with no header-only load: true when the file shows its declared size (and
  // kind), in `declared`; false leaves the decoder to judge it.
  bool size_declared = false;
  DeclaredImage declared;

  // The pictures that the file is believed to hold. The default gets only the allowance.
  FileCapacity capacity;

  // Bytes a pixel that the decoder keeps in working memory beside the 8-bit bitmap, beyond the
  // usual (see limit_decoding): counted before the decode in the memory it needs.
  std::uint64_t decoder_bytes_per_pixel = 0;

  // False when the file is malformed in a way that the decoder does not survive or does not
  // notice (runs past the image, missing rows): such files are refused as damaged, with the
  // loader's "not found" line, before it runs.
  bool safe_to_decode = true;

  // An equivalent file that the library accepts, where it refuses this valid one over a form
  // that carries nothing the tool uses: the header-only load and the decode read this view.
  // Empty (the usual): they read the file itself.
  InputView view;
};

// What the loader has of one format: one entry of the table in format_table.cpp.
struct FormatRules {
  // Reads what the format needs of `file` (anywhere, through its own offsets or its cursor, which
  // it places itself) and returns the look. Null: the defaults of FormatLook.
  FormatLook (*look)(FileBytes& file) = nullptr;

  // True when `message`, raised by this format's decoder during a successful decode, says that it
  // skipped or made up image data. Kept beside the look because a decoder may hand embedded data
  // to another format's (a JNG's JPEG stream, an icon's PNG image), whose messages are judged by
  // that format's rule. Null: no message does.
  bool (*message_shows_damage)(const char* message) = nullptr;
};

// The rules of `format`; formats the project knows nothing special about get null ones.
const FormatRules& format_rules(FREE_IMAGE_FORMAT format);

// Looks once at the file of `input`, `file_size` bytes long, as `format` requires (the defaults
// where it has no look), through a FileBytes reader: the stream's position, flags and read-ahead
// are left as they were.
FormatLook look_at_file(FREE_IMAGE_FORMAT format, const CheckedStream& input,
                        std::uint64_t file_size);

#endif  // BILEVELIZE_TOOL_FORMATS_FORMAT_RULES_H
