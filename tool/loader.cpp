// Loading the input image: identification, one look at the file by the format's rules, a look at
// the header (the library's header-only load, or what the format's look read), and a full decode
// that is refused when the decoder ran out of file or said that it made up data. Both read the
// file, or the equivalent view of it that the look gave where the library refuses its form. What
// is known about each format is in tool/formats/.
#include <cstdint>
#include <cstdio>
#include <string>

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/decode_limits.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"
#include "tool/huge_pages.h"
#include "tool/loader.h"
#include "tool/reporter.h"
#include "tool/size_limits.h"

void print_not_found(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

std::string too_large_line(const std::string& path) {
  return "Image \"" + path + "\" is too large for this machine's memory.";
}

void print_too_large(const char* path) { std::printf("%s\n", too_large_line(path).c_str()); }

namespace {

void print_unsupported_format(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" is not in a supported image format.");
}

// True when the decoder that just read `input` wanted more bytes than the file holds.
bool decoder_ran_out_of_file(CutSign sign, const CheckedStream& input) {
  switch (sign) {
    case CutSign::kAnyShortRead:
      return input.read_came_short || input.seek_failed;
    case CutSign::kReadFindingNothing:
      return input.read_got_nothing || input.seek_failed;
    case CutSign::kNone:
      break;
  }
  return false;
}

// Notes in `*reported_damage` (a bool) whether a diagnostic raised during the full decode said
// that it skipped or made up data. Each message is judged by the rules of the format that raised
// it: a decoder may hand embedded data to another (a JNG's JPEG stream, an icon's PNG image).
void note_decode_message(void* reported_damage, FREE_IMAGE_FORMAT format, const char* message) {
  const auto shows_damage = format_rules(format).message_shows_damage;
  if (shows_damage != nullptr && shows_damage(message)) *static_cast<bool*>(reported_damage) = true;
}

// What the loader learns before it lets the decoder allocate any pixels.
enum class Precheck { kDecode, kWrongKind, kDamaged, kTooLarge };

// A 1 x 1 bitmap of 1 bit that the gate refuses, standing for an image of another kind.
FIBITMAP* other_kind_stand_in() { return FreeImage_Allocate(1, 1, 1); }

// Reads the header alone where the library allows it, or takes what the format's `look` read, so
// that an image of the wrong kind is refused without decoding it (returned in `wrong_kind`, pixels
// absent), and a header that promises more pixels than the file can hold (or, for a feature with
// no bound, than the allowance), or than memory can take with the decoder's working memory, is
// refused before they are allocated. The declared size goes to `declared` (0 x 0 when the file
// shows none).
Precheck check_before_decoding(FREE_IMAGE_FORMAT format, const FormatLook& look, int flags,
                               CheckedStream& input, std::uint64_t memory, DeclaredImage& declared,
                               FIBITMAP*& wrong_kind) {
  if (FreeImage_FIFSupportsNoPixels(format)) {
    if (!rewind_checked_stream(input)) return Precheck::kDamaged;
    FreeImageIO io = checked_stream_io();
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, &input, flags | FIF_LOAD_NOPIXELS);
    // A read of the view's own bytes that the view did not write to be read is damage.
    if (header != nullptr && input.read_refused) FreeImage_Unload(header), header = nullptr;
    if (header == nullptr) return Precheck::kDamaged;
    if (!is_8bit_standard_bitmap(header) || !look.can_decode_to_8bit) {
      wrong_kind = header;
      return Precheck::kWrongKind;
    }
    declared.width = FreeImage_GetWidth(header);
    declared.height = FreeImage_GetHeight(header);
    FreeImage_Unload(header);
  } else if (look.can_decode_to_8bit && !look.size_declared) {
    return Precheck::kDecode;
  } else if (!look.can_decode_to_8bit || !look.declared.can_be_8bit) {
    wrong_kind = other_kind_stand_in();
    return wrong_kind != nullptr ? Precheck::kWrongKind : Precheck::kTooLarge;
  } else {
    declared = look.declared;
  }
  // The declared picture is believed only as far as the file can hold it.
  const std::uint64_t width = declared.width, height = declared.height;
  if (!can_hold(look.capacity, width, height)) return Precheck::kDamaged;
  const std::uint64_t needed =
      plus(plus(bitmap_bytes(width, height, 8), bitmap_bytes(width, height, 1)),
           times(times(width, height), look.decoder_bytes_per_pixel));
  if (needed > memory) return Precheck::kTooLarge;
  return Precheck::kDecode;
}

FIBITMAP* load_identified(const char* path, int flags, CheckedStream& input,
                          std::uint64_t file_size, const DecodeContext& context) {
  FreeImageIO io = checked_stream_io();
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &input, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    print_unsupported_format(path);
    return nullptr;
  }
  const FormatLook look = look_at_file(format, input, file_size);
  if (!look.safe_to_decode) {
    print_not_found(path);
    return nullptr;
  }

  // The full decode reads the header again and raises the same diagnostics, so those of the
  // look at the header are shown only when no full decode follows.
  FIBITMAP* wrong_kind = nullptr;
  DeclaredImage declared;
  // The header-only load and the decode read the view that the look gave, if it gave one; the
  // identification and the look itself read the file as it is.
  if (!look.view.empty()) input.view = &look.view;
  hold_library_messages();
  const std::uint64_t memory =
      context.memory_available ? *context.memory_available : memory_available();
  const Precheck precheck =
      check_before_decoding(format, look, flags, input, memory, declared, wrong_kind);
  release_library_messages(precheck != Precheck::kDecode);
  if (precheck != Precheck::kDecode) input.view = nullptr;
  switch (precheck) {
    case Precheck::kWrongKind:
      return wrong_kind;
    case Precheck::kDamaged:
      print_not_found(path);
      return nullptr;
    case Precheck::kTooLarge:
      print_too_large(path);
      return nullptr;
    case Precheck::kDecode:
      break;
  }

  // What the check above believed: its time and memory follow what the file can hold.
  if (context.limits != nullptr)
    limit_decoding(*context.limits, declared.width, declared.height, look.decoder_bytes_per_pixel);
  // And the bitmap, of a known size, may go on huge pages.
  if (context.huge_pages != nullptr && declared.width != 0 && declared.height != 0)
    place_bitmap_pages(bitmap_bytes(declared.width, declared.height, 8), *context.huge_pages);
  FIBITMAP* image = nullptr;
  bool decode_reported_damage = false;
  watch_library_messages(note_decode_message, &decode_reported_damage);
  if (rewind_checked_stream(input)) image = FreeImage_LoadFromHandle(format, &io, &input, flags);
  watch_library_messages(nullptr, nullptr);
  input.view = nullptr;
  if (image != nullptr && (decoder_ran_out_of_file(look.cut_sign, input) ||
                           decode_reported_damage || input.read_refused)) {
    FreeImage_Unload(image);
    image = nullptr;
  }
  if (image == nullptr) print_not_found(path);
  return image;
}

}  // namespace

FIBITMAP* load_image_from_stream(const char* path, std::FILE* stream, int flags,
                                 const DecodeContext& context) {
  // The decoders need to move around the file, and its size bounds what it can hold.
  long size = -1;
  if (std::fseek(stream, 0, SEEK_END) == 0) size = std::ftell(stream);
  if (size < 0) {
    print_not_found(path);
    return nullptr;
  }
  CheckedStream input;
  input.stream = stream;
  input.stop_looping_decoder = context.stop_looping_decoder;
  input.visits_without_progress_allowed = context.visits_without_progress_allowed;
  if (!rewind_checked_stream(input)) {
    print_not_found(path);
    return nullptr;
  }
  return load_identified(path, flags, input, std::uint64_t(size), context);
}

FIBITMAP* load_image(const char* path, int flags) {
  std::FILE* stream = open_input_file(path);
  if (stream == nullptr) {
    print_not_found(path);
    return nullptr;
  }
  FIBITMAP* image = load_image_from_stream(path, stream, flags, DecodeContext());
  std::fclose(stream);
  return image;
}
