// The picture that every seed of make_fuzz_seeds holds, shared with the tests that check what the
// tool makes of each seed.
#ifndef BILEVELIZE_FUZZ_SEED_PICTURE_H
#define BILEVELIZE_FUZZ_SEED_PICTURE_H

#include <cstdint>

// The size of every seed's picture, except where a format fixes its own (KOALA, PCD) or where
// the library takes no smaller one: a 32 x 32 square for ICO, JPEG 2000 and JPEG XR (and for the
// colour XPM, which the library reads back as colour only past 256 colours), 24 x 22 for the
// camera raw.
constexpr unsigned kSeedWidth = 19;
constexpr unsigned kSeedHeight = 11;

// Byte `x` of row `y`, rows counted from the bottom as FreeImage stores them. An 8-bit seed holds
// seed_byte(x, y) as the pixel (or palette index) at column x; seeds of other kinds fill each row's
// bytes, or their samples, with the same sequence. Irregular enough that every encoder makes a
// non-trivial file, with values all over the range.
constexpr std::uint8_t seed_byte(unsigned x, unsigned y) {
  return std::uint8_t((x * 37 + y * 91) % 251 ^ (x / 3 % 2 ? 0xF0 : 0));
}

#endif  // BILEVELIZE_FUZZ_SEED_PICTURE_H
