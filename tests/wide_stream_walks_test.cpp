// The walks that judge many coded bytes at once (PCX runs, a block of 64 bytes while they end short
// of the line; GIF codes, read many bits at a time from their sub-blocks gathered 64 KiB at a time)
// against a walk of one code at a time written here from the format's rules, on pictures large
// enough for the fast paths: valid files as writers make them, faults placed at each position of
// a block, and many small changes to valid files, each judged as the simple walk judges it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tool/checked_io.h"
#include "tool/formats/format_rules.h"

namespace {

bool safe_to_decode(FREE_IMAGE_FORMAT format, const std::string& bytes) {
  ScratchFolder folder;
  write_file(folder.file("input"), bytes);
  CheckedStream checked;
  checked.stream = std::fopen(folder.file("input").c_str(), "rb");
  if (checked.stream == nullptr) {
    ADD_FAILURE() << "cannot open the input";
    return false;
  }
  const bool safe = look_at_file(format, checked, bytes.size()).safe_to_decode;
  std::fclose(checked.stream);
  return safe;
}

// A small fixed generator, so that every run builds the same files.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return std::uint32_t(state >> 32);
  }
  unsigned below(unsigned n) { return next() % n; }
};

// ---- PCX: an 8-bit file of `height` lines of `line_bytes` (the window one byte narrower),
// coded as a writer codes them: equal bytes in runs of up to 63, a lone byte with its two top
// bits set as a run of one, then the palette. Most values are light (from 0xC0 up), as on a
// scanned page, so that long stretches of bytes look like run counts; every sixth line is
// uneven, with runs of every length.
constexpr unsigned kPcxLineBytes = 700, kPcxLines = 6;

std::string pcx_header(unsigned line_bytes, unsigned lines) {
  std::string bytes(128, '\0');
  bytes[0] = '\x0A', bytes[1] = 5, bytes[2] = 1, bytes[3] = 8;
  put_little_16(bytes, 8, line_bytes - 2), put_little_16(bytes, 10, lines - 1);
  bytes[65] = 1;
  put_little_16(bytes, 66, line_bytes);
  return bytes;
}

std::string pcx_runs(std::uint64_t seed) {
  Random random{seed * 0x9E3779B97F4A7C15u + 1};
  std::string runs;
  for (unsigned y = 0; y < kPcxLines; ++y) {
    std::vector<std::uint8_t> line(kPcxLineBytes);
    for (unsigned x = 0; x < kPcxLineBytes;) {
      const unsigned value = random.below(8) == 0 ? random.below(256) : 0xC0 + random.below(64);
      unsigned same = y % 6 == 5 ? 1 + random.below(70) : random.below(5) == 0 ? 2 : 1;
      for (; same > 0 && x < kPcxLineBytes; --same) line[x++] = std::uint8_t(value);
    }
    for (unsigned x = 0; x < kPcxLineBytes;) {
      unsigned same = 1;
      while (x + same < kPcxLineBytes && same < 63 && line[x + same] == line[x]) ++same;
      if (same > 1 || (line[x] & 0xC0) == 0xC0) runs += char(0xC0 | same);
      runs += char(line[x]);
      x += same;
    }
  }
  return runs;
}

std::string pcx_palette() {
  std::string palette = "\x0C";
  for (unsigned i = 0; i < 256; ++i) palette += {char(i), char(i), char(i)};
  return palette;
}

// The rules, one code at a time: every line's bytes in runs that end with the line, no run of
// count 0, then the palette or nothing.
bool pcx_runs_are_whole(const std::string& file) {
  std::size_t at = 128;
  for (unsigned y = 0; y < kPcxLines; ++y) {
    for (unsigned x = 0; x < kPcxLineBytes;) {
      if (at >= file.size()) return false;
      const unsigned code = std::uint8_t(file[at++]);
      unsigned count = 1;
      if ((code & 0xC0) == 0xC0) {
        count = code & 0x3F;
        if (count == 0 || at++ >= file.size()) return false;
      }
      if (count > kPcxLineBytes - x) return false;
      x += count;
    }
  }
  const bool palette = file.size() >= at + 769 && file[file.size() - 769] == '\x0C';
  return palette || at == file.size();
}

std::string pcx_file(const std::string& runs, bool palette = true) {
  return pcx_header(kPcxLineBytes, kPcxLines) + runs + (palette ? pcx_palette() : "");
}

TEST(PcxWideLines, WritersFilesAreDecodedWithOrWithoutPalette) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    EXPECT_TRUE(safe_to_decode(FIF_PCX, pcx_file(pcx_runs(seed)))) << "seed " << seed;
    EXPECT_TRUE(safe_to_decode(FIF_PCX, pcx_file(pcx_runs(seed), false))) << "seed " << seed;
  }
}

// A run of count 0 (0xC0 and its byte) put in at each of 130 places of the first line, so that it
// falls at every position of a block and of a stretch of count-like bytes; and the first line's
// last run made one longer, so that it passes the line's end, at the end of lines that the block
// path reaches at every offset.
TEST(PcxWideLines, AZeroCountAnywhereOrARunPastTheLineIsRefused) {
  const std::string runs = pcx_runs(7);
  for (std::size_t at = 0; at < 130; ++at) {
    std::string broken = runs;
    // Put in where a code starts, found by the simple walk's own steps.
    std::size_t code = 0;
    for (std::size_t codes = 0; codes < at; ++codes)
      code += (std::uint8_t(runs[code]) & 0xC0) == 0xC0 ? 2 : 1;
    broken.insert(code, "\xC0\x11", 2);
    EXPECT_FALSE(safe_to_decode(FIF_PCX, pcx_file(broken))) << "zero count at code " << at;
  }
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    std::string broken = pcx_runs(seed);
    std::size_t code = 0, last = 0;
    for (unsigned x = 0; x < kPcxLineBytes;) {
      last = code;
      const unsigned value = std::uint8_t(broken[code]);
      x += (value & 0xC0) == 0xC0 ? value & 0x3F : 1;
      code += (value & 0xC0) == 0xC0 ? 2 : 1;
    }
    const unsigned value = std::uint8_t(broken[last]);
    if ((value & 0xC0) == 0xC0 && (value & 0x3F) < 63) {
      broken[last] = char(value + 1);
    } else {
      broken.insert(last, 1, '\x01');  // a literal before the last code
    }
    EXPECT_FALSE(safe_to_decode(FIF_PCX, pcx_file(broken))) << "run past the line, seed " << seed;
  }
}

// Small changes to valid files (a byte replaced, put in or taken out, anywhere in the runs; the
// file cut) are judged as the simple walk judges them, whichever way that is.
TEST(PcxWideLines, ChangedFilesAreJudgedAsOneCodeAtATime) {
  Random random{42};
  for (unsigned round = 0; round < 400; ++round) {
    std::string file = pcx_file(pcx_runs(round % 10), round % 3 != 0);
    const std::size_t at = 128 + random.below(unsigned(file.size() - 128 - 769));
    switch (round % 4) {
      case 0: file[at] = char(random.below(256)); break;
      case 1: file.insert(at, 1, char(0xC0 + random.below(64))); break;
      case 2: file.erase(at, 1); break;
      default: file.resize(at); break;
    }
    EXPECT_EQ(safe_to_decode(FIF_PCX, file), pcx_runs_are_whole(file)) << "round " << round;
  }
}

// ---- GIF: FreeImage's own file of a noisy 8-bit picture, whose codes fill more than 64 KiB of
// sub-blocks, so that they cross the gathering's blocks as well as their sub-blocks.

GreyPicture gif_picture() {
  Random random{5};
  return make_picture(640, 400, [&random](unsigned x, unsigned y) {
    return std::uint8_t((x / 40 + y / 40) % 2 ? random.below(256) : 200 + random.below(4));
  });
}

// Where the first image's minimum code size lies, found as the format says: after the header, the
// global table, the extensions' sub-blocks, the image descriptor and its local table.
std::size_t gif_codes_at(const std::string& file) {
  std::size_t at = 13;
  if (std::uint8_t(file[10]) & 0x80) at += 3u << ((file[10] & 7) + 1);
  while (file[at] == 0x21) {
    at += 2;
    while (file[at] != 0) at += 1 + std::uint8_t(file[at]);
    ++at;
  }
  const unsigned flags = std::uint8_t(file[at + 9]);
  return at + 10 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
}

// The rules, one code at a time: no code past the next one to be added, none after the table is
// full but those in it, every pixel before an end code or the data's end; a stream that the file
// cuts is left to the decoder.
bool gif_codes_are_whole(const std::string& file, unsigned pixels) {
  std::size_t at = gif_codes_at(file);
  if (at >= file.size()) return true;
  const unsigned min_size = std::uint8_t(file[at++]);
  std::vector<std::uint32_t> lengths(4096, 1);
  const unsigned clear = 1u << min_size, end = clear + 1;
  unsigned size = min_size + 1, next = clear + 2, bit_count = 0, block_left = 0;
  int previous = -1;
  std::uint64_t decoded = 0, bits = 0;
  while (decoded < pixels) {
    while (bit_count < size) {
      if (block_left == 0) {
        if (at >= file.size()) return true;
        block_left = std::uint8_t(file[at++]);
        if (block_left == 0) return false;
      }
      if (at >= file.size()) return true;
      --block_left;
      bits |= std::uint64_t(std::uint8_t(file[at++])) << bit_count;
      bit_count += 8;
    }
    const unsigned code = unsigned(bits & ((1u << size) - 1));
    bits >>= size, bit_count -= size;
    if (code == clear) {
      size = min_size + 1, next = clear + 2, previous = -1;
      continue;
    }
    if (code == end) return false;
    if (previous < 0) {
      if (code > clear) return false;
      decoded += 1, previous = int(code);
      continue;
    }
    if (code > next || (code == next && next == 4096)) return false;
    const std::uint32_t added = lengths[std::size_t(previous)] + 1;
    decoded += code < next ? lengths[code] : added;
    if (next < 4096) {
      lengths[next++] = added;
      if (next == 1u << size && size < 12) ++size;
    }
    previous = int(code);
  }
  return true;
}

TEST(GifLargeImages, AWritersFileIsDecodedAndItsEveryCutLeftToTheDecoder) {
  const GreyPicture picture = gif_picture();
  const std::string file = encode_picture(picture, FIF_GIF);
  ASSERT_GT(file.size(), gif_codes_at(file) + 100000);
  EXPECT_TRUE(safe_to_decode(FIF_GIF, file));
  for (std::size_t cut : {std::size_t(70000), file.size() / 2, file.size() - 2})
    EXPECT_TRUE(safe_to_decode(FIF_GIF, file.substr(0, cut))) << "cut at " << cut;
}

// A length of 0 put in before a sub-block (the data then ends short of the pixels, whatever comes
// after), at places on both sides of the first 64 KiB; and small changes anywhere in the codes, each judged as the simple walk
// judges it.
TEST(GifLargeImages, ChangedCodesAreJudgedAsOneCodeAtATime) {
  const GreyPicture picture = gif_picture();
  const std::string file = encode_picture(picture, FIF_GIF);
  const unsigned pixels = picture.width * picture.height;
  const std::size_t codes_at = gif_codes_at(file);
  std::vector<std::size_t> lengths_at;
  for (std::size_t at = codes_at + 1; std::uint8_t(file[at]) != 0; at += 1 + std::uint8_t(file[at]))
    lengths_at.push_back(at);
  for (std::size_t block : {std::size_t(1), std::size_t(200), std::size_t(257), std::size_t(258),
                            lengths_at.size() - 1}) {
    std::string broken = file;
    broken.insert(lengths_at[block], 1, '\0');  // the rest of the codes after the data's end
    EXPECT_FALSE(safe_to_decode(FIF_GIF, broken)) << "sub-block " << block;
  }
  Random random{9};
  for (unsigned round = 0; round < 150; ++round) {
    std::string changed = file;
    const std::size_t at = codes_at + 2 + random.below(unsigned(file.size() - codes_at - 3));
    switch (round % 3) {
      case 0: changed[at] = char(random.below(256)); break;
      case 1: changed[at] = char(changed[at] ^ (1 << random.below(8))); break;
      default: changed.erase(at, 1 + random.below(3)); break;
    }
    EXPECT_EQ(safe_to_decode(FIF_GIF, changed), gif_codes_are_whole(changed, pixels))
        << "round " << round;
  }
}

}  // namespace
