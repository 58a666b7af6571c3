// XPM: text, so every pixel costs at least one character; its decoder trusts the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

// Reads the next double-quoted string as the XPM decoder does: after the opening quote, up to
// the closing one; the decoder then sees it only up to its first NUL. False at the end of file,
// and at a quote inside a C comment before the string: the decoder takes it for a string's start,
// where other decoders skip the comment.
bool next_quoted_string(FileBytes& file, std::string& text) {
  int c, previous = 0;
  bool in_comment = false;
  while ((c = file.next_byte()) >= 0) {
    if (in_comment) {
      if (c == '"') return false;
      if (previous == '*' && c == '/') in_comment = false, c = 0;
    } else {
      if (c == '"') break;
      if (previous == '/' && c == '*') in_comment = true, c = 0;
    }
    previous = c;
  }
  if (c < 0) return false;
  text.clear();
  while ((c = file.next_byte()) >= 0 && c != '"') text += static_cast<char>(c);
  if (c < 0) return false;
  text.resize(std::strlen(text.c_str()));
  return true;
}

// The XPM decoder reads each pixel string for the full width whatever its length, formats an
// unknown colour name into a 256-byte buffer, and leaks a colour string that is too short; it
// takes a pixel whose characters no colour has for some colour without a word, and a colour
// given twice for one of the two, where other decoders choose otherwise. So every string it will
// read must be present, closed and long enough, colour strings short, each colour's characters
// its own, and each pixel's characters a colour's.
bool xpm_is_whole(FileBytes& file) {
  file.seek_to(0);
  int c;
  while ((c = file.next_byte()) >= 0 && c != '{') {
  }
  std::string text;
  if (c < 0 || !next_quoted_string(file, text)) return false;
  long long width = 0, height = 0, colours = 0, characters_per_pixel = 0;
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld", &width, &height, &colours,
                  &characters_per_pixel) != 4) {
    return false;
  }
  if (width <= 0 || height <= 0 || colours <= 0 || characters_per_pixel <= 0 || width > INT32_MAX ||
      height > INT32_MAX || colours > INT32_MAX || characters_per_pixel > 64) {
    return false;
  }
  constexpr std::size_t kLongestColourString = 200;
  const std::size_t key_length = std::size_t(characters_per_pixel);
  // Colours of one or two characters are known by a table of every such key; longer ones by a
  // set of their strings.
  const bool short_keys = key_length <= 2;
  std::vector<bool> known_short(short_keys ? 1u << 16 : 0);
  const auto short_key = [key_length](const std::string& text, std::size_t at) {
    return std::uint8_t(text[at]) | (key_length == 2 ? std::uint8_t(text[at + 1]) << 8 : 0u);
  };
  std::unordered_set<std::string> known_long;
  for (long long i = 0; i < colours; ++i) {
    if (!next_quoted_string(file, text)) return false;
    if (text.size() < key_length || text.size() > kLongestColourString) return false;
    if (short_keys) {
      const unsigned key = short_key(text, 0);
      if (known_short[key]) return false;
      known_short[key] = true;
    } else if (!known_long.insert(text.substr(0, key_length)).second) {
      return false;
    }
  }
  const std::uint64_t row_characters = std::uint64_t(width) * std::uint64_t(characters_per_pixel);
  std::string key;
  for (long long y = 0; y < height; ++y) {
    if (!next_quoted_string(file, text) || text.size() < row_characters) return false;
    for (std::size_t at = 0; at < row_characters; at += key_length) {
      if (short_keys) {
        if (!known_short[short_key(text, at)]) return false;
        continue;
      }
      key.assign(text, at, key_length);
      if (known_long.count(key) == 0) return false;
    }
  }
  return true;
}

}  // namespace

FormatLook xpm_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;
  look.capacity = holds_at_most(file.size());
  look.safe_to_decode = xpm_is_whole(file);
  return look;
}
