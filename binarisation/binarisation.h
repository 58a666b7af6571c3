// Binarisation: Otsu threshold selection and the 8-bit to 1-bit conversion.
#ifndef BILEVELIZE_BINARISATION_H
#define BILEVELIZE_BINARISATION_H

#include <FreeImage.h>

#include <cstdint>

// Number of pixels of each value 0..255.
using PixelHistogram = std::uint64_t[256];

// True when `image` is a standard bitmap (FIT_BITMAP) of 8 bits per pixel, the only kind the
// conversion accepts. Works on header-only bitmaps too; never reads pixels.
bool is_8bit_standard_bitmap(FIBITMAP* image);

// Counts the pixel values of `height` rows of `width` bytes, the first at `first_row` and each
// `pitch` bytes after the previous one, into `counts` (overwritten). Bytes past `width` in a row
// are padding and are never read. Counts are 64-bit, so any image the library can hold fits.
void count_pixel_values(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                        std::uint32_t pitch, PixelHistogram counts);

// Otsu's threshold of a histogram: the brightest value of the dark class that maximises the
// between-class variance, from 0 to 254; -1 when no split wins (at most one value occurs, or the
// histogram is empty). Of splits whose computed scores are equal, the darker wins; splits whose
// scores tie in exact arithmetic are decided by the rounding of the double arithmetic, so either
// may win (three equal bands of 57, 132 and 207 give 132).
int select_threshold_from_histogram(const PixelHistogram counts);

// Otsu's threshold of the pixel rows described as for count_pixel_values. Pure: borrows the rows,
// allocates nothing, prints nothing. Zero width or height gives -1.
int select_threshold(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                     std::uint32_t pitch);

// Renders 8-bit rows into 1-bit rows: pixel x of a row goes to byte x / 8 under mask
// 0x80 >> (x % 8), cleared (black) when its value is at most `threshold`, set (white) otherwise.
// Row i of the source maps to row i of the output. Bits after the last pixel of each output row,
// and the row padding, are left as they were. `threshold` is -1..254; -1 makes every pixel white.
void render_bilevel_rows(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                         std::uint32_t width, std::uint32_t height, int threshold,
                         std::uint8_t* output_first_row, std::uint32_t output_pitch);

// The same rendering with plain integer code only, never SIMD: the portable path that
// render_bilevel_rows falls back to where SIMD is not available. Gives the same bits.
void render_bilevel_rows_portable(const std::uint8_t* source_first_row, std::uint32_t source_pitch,
                                  std::uint32_t width, std::uint32_t height, int threshold,
                                  std::uint8_t* output_first_row, std::uint32_t output_pitch);

// Sets entry 0 of the palette of `image`, a 1-bit bitmap, to black and entry 1 to white.
void set_black_and_white_palette(FIBITMAP* image);

// Draws `height` rows of `width` 8-bit pixels, laid out as for count_pixel_values, in black and
// white into `output`, a 1-bit bitmap of that width and height: chooses the threshold, renders
// every pixel and sets the black-and-white palette. Returns the threshold (-1..254) and prints
// nothing. The rows are borrowed and left unchanged.
int draw_bilevel_rows(const std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pitch, FIBITMAP* output);

// Draws the black-and-white version of `source` into `output`, a 1-bit bitmap of the source's
// width and height: chooses the threshold, renders every pixel, sets the black-and-white palette
// and copies the source's dots per metre. Returns the threshold (-1..254) and prints nothing: the
// caller prints it (print_threshold_line) once the result is known to stand. `source` must pass
// is_8bit_standard_bitmap; both are borrowed, and `source` is left unchanged.
int draw_bilevel_image(FIBITMAP* source, FIBITMAP* output);

// Prints the tool's line for a chosen threshold on standard output: "threshold=T".
void print_threshold_line(int threshold);

// The tool's line, without its newline, for an output that cannot be allocated.
inline constexpr const char kNoOutputMemoryLine[] = "Not enough memory for the output image.";

// Prints kNoOutputMemoryLine and a newline on standard output.
void print_no_output_memory_line();

// Makes the black-and-white version of `source` in this process, which must pass
// is_8bit_standard_bitmap and is only borrowed (left unchanged). Chooses the threshold, prints
// its line (print_threshold_line), and returns a new 1-bit bitmap with palette entry 0 black and
// 1 white and the source's dots per metre; the caller owns it and releases it with
// FreeImage_Unload. When the output cannot be allocated, prints "Not enough memory for the output
// image." and returns nullptr.
FIBITMAP* make_bilevel_image(FIBITMAP* source);

#endif  // BILEVELIZE_BINARISATION_H
