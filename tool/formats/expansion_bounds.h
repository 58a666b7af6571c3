// The most that one byte of a file can decode to under each coding the formats use: the ratios by
// which a header's declared picture is checked against the bytes the file really has. Each is the
// coding's strongest compression of data that the decoder accepts, reckoned from the coding itself
// and never from counts that a file declares.
#ifndef BILEVELIZE_TOOL_FORMATS_EXPANSION_BOUNDS_H
#define BILEVELIZE_TOOL_FORMATS_EXPANSION_BOUNDS_H

#include <cstdint>

// Deflate (PNG, MNG, TIFF's deflate and PixarLog): a 258-byte match coded in 2 bits at the least,
// 1032 bytes a byte.
constexpr std::uint64_t kDeflateBytesPerByte = 1032;

// Huffman-coded JPEG (JPEG, JNG, TIFF's JPEG): at least one bit on every 8 x 8 block (its DC
// difference, in the first scan that covers it), 512 pixels a byte. Lossless scans spend a bit a
// pixel at least, which this covers.
constexpr std::uint64_t kHuffmanJpegPixelsPerByte = 512;

// PackBits and ByteRun1 (PSD, PICT, IFF, TIFF's PackBits): a 2-byte run stands for 128 bytes, 64 a
// byte.
constexpr std::uint64_t kPackBitsBytesPerByte = 64;

// TIFF's LZW: codes of 9 bits or more, each standing for 4096 bytes at most: 4096 * 8 / 9.
constexpr std::uint64_t kTiffLzwBytesPerByte = 3641;

// GIF's LZW: codes of 3 bits or more, each standing for 4096 pixels at most: 4096 * 8 / 3.
constexpr std::uint64_t kGifLzwPixelsPerByte = 10923;

// LZMA (TIFF): its range coder's probabilities are 11-bit and adapt by a 32nd of the rest, so the
// likelier outcome of a decision has at most 2017/2048 and costs at least 0.022 bits. The longest
// match, 273 bytes, takes 14 decisions at least (4 to say "the last distance again", 10 for its
// length): 0.308 bits, so 7090 bytes a byte (xz's densest output of zeros: 7067), rounded up.
constexpr std::uint64_t kLzmaBytesPerByte = 8192;

// Zstandard (TIFF): a block of at most 128 KiB costs a 3-byte header and a byte at least.
constexpr std::uint64_t kZstdBytesPerByte = 32768;

// JPEG XR: every 16 x 16 macroblock carries at least its DC coefficient, coded in a bit or more:
// 256 pixels a bit, 2048 a byte. Twice that leaves room for the container's overhead being tiny.
constexpr std::uint64_t kJpegXrPixelsPerByte = 4096;

// JPEG 2000 where every code block is coded: a code block holds 4096 coefficients at most (its
// width and height exponents add up to 12 at most), the wavelet transform makes as many
// coefficients as there are samples, and a code block that carries data costs at least 6 bits of
// its packet's header the first time it appears: its inclusion (1 bit), its missing bit planes
// (1), its number of coding passes (1) and the length of its data (3, where the length's bit count
// starts). So 4096 pixels of a component take 6 bits: 5461 pixels a byte.
constexpr std::uint64_t kJpeg2000PixelsPerByte = 4096 * 8 / 6;

// Run-length codings of two bytes (a count and a value) per run, as pixels per two bytes of the
// file: BMP's 8- and 4-bit runs (255 pixels), CUT's and SGI's runs (127), PCX's runs (63 bytes).
// The Sun raster coding takes three bytes (a mark, a count and a value) for up to 256 bytes. TARGA
// packets of one 8-bit pixel stand for 128 pixels in 2 bytes, 64 a byte.
constexpr std::uint64_t kBmpRunPixels = 255;
constexpr std::uint64_t kCutRunPixels = 127;
constexpr std::uint64_t kSgiRunPixels = 127;
constexpr std::uint64_t kPcxRunBytes = 63;
constexpr std::uint64_t kRasterRunBytes = 256;  // in 3 bytes
constexpr std::uint64_t kTargaPacketPixelsPerByte = 64;

#endif  // BILEVELIZE_TOOL_FORMATS_EXPANSION_BOUNDS_H
