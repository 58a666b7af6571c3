// What the formats' walks of coded data cost against the decode they guard: for each walked kind
// of file, a large page is written, then the format's look (which walks its coded rows, strips or
// tiles) and the library's decode of the same file are timed in interleaved rounds; the medians
// and their ratio are printed, one line a kind. The page is drawn here (a light background with
// a little noise and blocks for glyphs, which codes in long runs), or given: the grey levels of an
// image file, such as make_sample_page's noisy page, whose runs are as short as a scan's.
//   Usage: walk_cost [width height rounds]   (default 6000 4000 9)
//          walk_cost --page <image file> [rounds]
//   Build: cmake --build build --target walk_cost; run build/bench/walk_cost
#include <FreeImage.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/checked_io.h"
#include "tool/formats/format_rules.h"

namespace {

// A page: a light background with a little noise, and lines of dark glyph-like blocks.
std::vector<std::uint8_t> page(unsigned width, unsigned height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height);
  // A linear congruential generator with a fixed seed, wrapping modulo 2^32, so a given size
  // always yields the same page. The noise is taken from bit 16 up because the low bits of such a
  // generator repeat after short periods.
  std::uint32_t seed = 12345;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // About one background pixel in eight differs slightly, which breaks up the long runs and
      // makes the run-length coders emit literals as well.
      std::uint8_t value = (seed >> 16) % 8 == 0 ? 228 : 235;
      const bool in_line = y % 60 < 30 && x > width / 20 && x < width - width / 20;
      // Each line of text fills 30 rows of every 60, inside margins of a twentieth of the width.
      // Blocks are 9 pixels wide in cells of 14, one cell in five stays blank, and 8 rows of each
      // 10 are dark.
      if (in_line && (x / 14 + y / 60) % 5 != 0 && x % 14 < 9 && (y % 60) % 10 < 8) value = 30;
      pixels[std::size_t(y) * width + x] = value;
    }
  }
  return pixels;
}

// The grey levels of the image at `path`, rows from the top, with its size; empty when it cannot
// be read.
std::vector<std::uint8_t> page_of_file(const char* path, unsigned& width, unsigned& height) {
  std::vector<std::uint8_t> pixels;
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  FIBITMAP* image = format == FIF_UNKNOWN ? nullptr : FreeImage_Load(format, path, 0);
  FIBITMAP* grey = image == nullptr ? nullptr : FreeImage_ConvertToGreyscale(image);
  if (grey != nullptr) {
    width = FreeImage_GetWidth(grey);
    height = FreeImage_GetHeight(grey);
    pixels.resize(std::size_t(width) * height);
    for (unsigned y = 0; y < height; ++y) {
      const BYTE* row = FreeImage_GetScanLine(grey, int(height - 1 - y));
      std::copy(row, row + width, pixels.begin() + std::ptrdiff_t(std::size_t(y) * width));
    }
    FreeImage_Unload(grey);
  }
  if (image != nullptr) FreeImage_Unload(image);
  return pixels;
}

// PackBits (PSD) and ByteRun1 (IFF): runs of 3 or more repeated bytes, literals between them.
void pack_bits(const std::uint8_t* bytes, std::size_t count, std::string& out) {
  for (std::size_t at = 0; at < count;) {
    // A run counts its first byte and stops at 128, so the code written below lies between 129 and
    // 254 and never takes the value 128.
    std::size_t run = 1;
    while (at + run < count && run < 128 && bytes[at + run] == bytes[at]) ++run;
    if (run >= 3) {
      // Five equal bytes become 252 and the byte. Pairs are left to the literals, since coding
      // them as a run would save nothing.
      out += char(257 - run), out += char(bytes[at]);
      at += run;
      continue;
    }
    // Grows until three equal bytes begin, the input ends or 128 is reached. It is at least 1,
    // because a run of three at this position was handled above, so the count below cannot go
    // negative and the loop advances. For 7 7 9 9 9 the output is 1 7 7, then 254 9.
    std::size_t literal = 0;
    while (at + literal < count && literal < 128 &&
           !(at + literal + 2 < count && bytes[at + literal] == bytes[at + literal + 1] &&
             bytes[at + literal] == bytes[at + literal + 2]))
      ++literal;
    out += char(literal - 1);
    out.append(reinterpret_cast<const char*>(bytes + at), literal);
    at += literal;
  }
}

// Appends the low `bytes` bytes, highest first: 6000 in two bytes is 0x17 0x70. Higher bits are
// dropped, so the value must fit the field.
void put_big(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += char(value >> (8 * i));
}

std::string psd_of(const std::vector<std::uint8_t>& pixels, unsigned width, unsigned height) {
  std::string out = "8BPS";
  put_big(out, 1, 2), out.append(6, '\0');
  // Height goes before width in this header, the reverse of the other formats here.
  put_big(out, 1, 2), put_big(out, height, 4), put_big(out, width, 4), put_big(out, 8, 2);
  // The twelve zero bytes are the lengths of three empty sections; the 1 after them selects
  // PackBits.
  put_big(out, 1, 2), out.append(12, '\0'), put_big(out, 1, 2);
  // The table of row lengths precedes the coded data, so the rows are coded into a string of their
  // own first.
  std::string rows;
  std::vector<std::size_t> lengths;
  for (unsigned y = 0; y < height; ++y) {
    const std::size_t before = rows.size();
    // Each row is coded separately, so no run crosses into the next and each length stands for
    // exactly one row.
    pack_bits(&pixels[std::size_t(y) * width], width, rows);
    lengths.push_back(rows.size() - before);
  }
  // A 6000-pixel row without runs needs 47 count bytes and takes 6047, well within the two bytes
  // of an entry.
  for (std::size_t length : lengths) put_big(out, std::uint32_t(length), 2);
  return out + rows;
}

// An ILBM of 8 bit planes with a grey colour map, each plane's row ByteRun1-coded.
std::string ilbm_of(const std::vector<std::uint8_t>& pixels, unsigned width, unsigned height) {
  // Plane rows are padded to whole 16-bit words: 6000 pixels take 750 bytes, 6001 take 752.
  const std::size_t plane_bytes = (width + 15) / 16 * 2;
  std::string body;
  std::vector<std::uint8_t> plane(plane_bytes);
  for (unsigned y = 0; y < height; ++y) {
    // Plane p collects bit p of every pixel in the row, and the eight planes of a row follow one
    // another. The value 235 sets its bit in planes 0, 1, 3, 5, 6 and 7.
    for (unsigned p = 0; p < 8; ++p) {
      // The loop below only sets bits, so those of the previous plane must be cleared first.
      std::fill(plane.begin(), plane.end(), 0);
      for (unsigned x = 0; x < width; ++x)
        if (pixels[std::size_t(y) * width + x] >> p & 1)
          plane[x / 8] |= std::uint8_t(0x80 >> (x % 8));
      pack_bits(plane.data(), plane_bytes, body);
    }
  }
  std::string chunks = "BMHD";
  // The fields after this length add up to the 20 bytes it announces; adding or removing one means
  // changing it.
  put_big(chunks, 20, 4), put_big(chunks, width, 2), put_big(chunks, height, 2);
  chunks.append(4, '\0'), chunks += {8, 0, 1, 0}, chunks.append(2, '\0'), chunks += {1, 1};
  put_big(chunks, width, 2), put_big(chunks, height, 2);
  chunks += "CMAP", put_big(chunks, 768, 4);
  // Colour i is grey level i, so the decoded index is also the pixel's brightness.
  for (unsigned i = 0; i < 256; ++i) chunks += {char(i), char(i), char(i)};
  chunks += "BODY", put_big(chunks, std::uint32_t(body.size()), 4), chunks += body;
  // Chunks are padded to an even size. The pad byte is left out of BODY's length, written above,
  // but counted in FORM's, which is taken afterwards.
  if (body.size() % 2) chunks += '\0';
  std::string out = "FORM";
  // The extra 4 are the letters ILBM, which belong to the FORM's content.
  put_big(out, std::uint32_t(chunks.size() + 4), 4);
  return out + "ILBM" + chunks;
}

// An SGI of run-length rows: the tables of each row's offset and length, then the rows from the
// bottom, each in codes (high bit: that many literal bytes; clear: a run of the next byte) ended
// by a zero count.
std::string sgi_of(const std::vector<std::uint8_t>& pixels, unsigned width, unsigned height) {
  std::string out;
  put_big(out, 474, 2), out += {1, 1}, put_big(out, 2, 2);
  put_big(out, width, 2), put_big(out, height, 2), put_big(out, 1, 2);
  put_big(out, 0, 4), put_big(out, 255, 4);
  out.resize(512, '\0');
  std::string offsets, lengths, rows;
  // The rows start after the 512-byte header and two tables of 4 bytes a row: for 4000 rows, at
  // byte 32512.
  const std::size_t first_row = 512 + 8 * std::size_t(height);
  // The test comes before the decrement, so y runs from height - 1 down to 0 and the unsigned
  // counter ends the loop before its wrapped value is used.
  for (unsigned y = height; y-- > 0;) {
    const std::uint8_t* row = &pixels[std::size_t(y) * width];
    const std::size_t before = rows.size();
    for (unsigned x = 0; x < width;) {
      // Runs and literals stop at 127, the most that the seven bits below the flag can hold.
      unsigned run = 1;
      while (x + run < width && run < 127 && row[x + run] == row[x]) ++run;
      if (run >= 3) {
        rows += char(run), rows += char(row[x]);
        x += run;
        continue;
      }
      unsigned literal = 0;
      while (x + literal < width && literal < 127 &&
             !(x + literal + 2 < width && row[x + literal] == row[x + literal + 1] &&
               row[x + literal] == row[x + literal + 2]))
        ++literal;
      // As in pack_bits, there is at least one literal byte here. Five of them are announced by
      // 0x85.
      rows += char(0x80 | literal);
      rows.append(reinterpret_cast<const char*>(row + x), literal);
      x += literal;
    }
    // The terminator is part of the row, so it is added before the length is measured.
    rows += '\0';
    // Offsets count from the start of the file. Row 0 of the file is the bottom of the page, and
    // its offset is first_row itself.
    put_big(offsets, std::uint32_t(first_row + before), 4);
    put_big(lengths, std::uint32_t(rows.size() - before), 4);
  }
  return out + offsets + lengths + rows;
}

// An 8-bit PCX of run-length lines (a byte with its two top bits set repeats the next by its low
// six bits), padded to an even width, then a grey palette.
std::string pcx_of(const std::vector<std::uint8_t>& pixels, unsigned width, unsigned height) {
  const unsigned line_bytes = (width + 1) / 2 * 2;
  std::string out(128, '\0');
  out[0] = '\x0A', out[1] = 5, out[2] = 1, out[3] = 8;
  // The header holds the last column and row, not the size, low byte first: width 6000 is stored
  // as 5999, 0x6F 0x17.
  out[8] = char(width - 1), out[9] = char((width - 1) >> 8);
  out[10] = char(height - 1), out[11] = char((height - 1) >> 8);
  out[65] = 1, out[66] = char(line_bytes), out[67] = char(line_bytes >> 8), out[68] = 1;
  // With an odd width the last byte is padding. The copy below never reaches it, so it stays zero
  // on every line.
  std::vector<std::uint8_t> line(line_bytes, 0);
  for (unsigned y = 0; y < height; ++y) {
    std::copy_n(&pixels[std::size_t(y) * width], width, line.begin());
    for (unsigned x = 0; x < line_bytes;) {
      unsigned run = 1;
      while (x + run < line_bytes && run < 63 && line[x + run] == line[x]) ++run;
      // A single byte with both top bits set would be read as a count, so it gets a count of 1:
      // 235 is written as 0xC1 0xEB, while a lone 30 is written as it is.
      if (run > 1 || (line[x] & 0xC0) == 0xC0) out += char(0xC0 | run);
      out += char(line[x]);
      x += run;
    }
  }
  // This marker and the 768 palette bytes must end the file, because readers look for them at a
  // fixed distance from its end.
  out += '\x0C';
  for (unsigned i = 0; i < 256; ++i) out += {char(i), char(i), char(i)};
  return out;
}

bool write_tiff(const std::string& path, const std::vector<std::uint8_t>& pixels, unsigned width,
                unsigned height, bool tiled) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // After the first failure the remaining writes are skipped, but the file is still closed.
  bool written = true;
  if (tiled) {
    constexpr unsigned kTile = 256;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
    std::vector<std::uint8_t> tile(kTile * kTile);
    for (unsigned y = 0; y < height; y += kTile) {
      for (unsigned x = 0; x < width; x += kTile) {
        // Tiles at the right and bottom edges are written in full size. At width 6000 the last one
        // covers only 112 columns, and clearing the buffer keeps the previous tile's pixels out of
        // the rest.
        std::fill(tile.begin(), tile.end(), 0);
        for (unsigned ty = 0; ty < kTile && y + ty < height; ++ty)
          for (unsigned tx = 0; tx < kTile && x + tx < width; ++tx)
            tile[ty * kTile + tx] = pixels[std::size_t(y + ty) * width + x + tx];
        written = written && TIFFWriteTile(tiff, tile.data(), x, y, 0, 0) >= 0;
      }
    }
  } else {
    // The scanlines go in order from the top, as a compressed strip has to be filled in sequence.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    for (unsigned y = 0; y < height; ++y)
      written = written &&
                TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(&pixels[std::size_t(y) * width]),
                                  y, 0) >= 0;
  }
  TIFFClose(tiff);
  return written;
}

// Saves through FreeImage: an 8-bit grey bitmap in `format` with `flags`.
bool save_with_library(const std::string& path, const std::vector<std::uint8_t>& pixels,
                       unsigned width, unsigned height, FREE_IMAGE_FORMAT format, int flags) {
  FIBITMAP* bitmap = FreeImage_Allocate(int(width), int(height), 8);
  if (bitmap == nullptr) return false;
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  for (unsigned i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  for (unsigned y = 0; y < height; ++y)
    std::copy_n(&pixels[std::size_t(y) * width], width,
                FreeImage_GetScanLine(bitmap, int(height - 1 - y)));
  const bool saved = FreeImage_Save(format, bitmap, path.c_str(), flags) != 0;
  FreeImage_Unload(bitmap);
  return saved;
}

// The library's run-length BMP ends its last row with an end-of-line before the end of bitmap,
// which its own decoder refuses (the tool shows it the file without that code): removed here.
bool drop_last_end_of_line(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::string bytes;
  char block[65536];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;)
    bytes.append(block, got);
  std::fclose(in);
  // The last four bytes must be an end-of-line, 0 0, and an end-of-bitmap, 0 1. With another
  // ending the file is left as it is and the kind counts as not written. The minimum size also
  // keeps the header fields used below within the data. The explicit length 4 is needed because
  // the literal contains zeros.
  if (bytes.size() < 58 || bytes.compare(bytes.size() - 4, 4, std::string("\0\0\0\1", 4)) != 0)
    return false;
  // Removes the end-of-line and leaves the end-of-bitmap as the last code.
  bytes.erase(bytes.size() - 4, 2);
  const auto put_32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
  };
  // Both sizes in the header must follow the removal. With pixels at byte 1078, a file cut from
  // 5000 to 4998 bytes gets 4998 here and 3920 at byte 34.
  put_32(2, std::uint32_t(bytes.size()));
  // Each char goes through an unsigned type, since a negative one would spread its sign over the
  // higher bytes.
  const std::uint32_t pixels_at = std::uint8_t(bytes[10]) | std::uint8_t(bytes[11]) << 8 |
                                  std::uint8_t(bytes[12]) << 16 |
                                  std::uint32_t(std::uint8_t(bytes[13])) << 24;
  put_32(34, std::uint32_t(bytes.size() - pixels_at));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Buffered data may reach the disk only on closing, so a failed close counts as a failed write.
  // The close comes first in the test so that it happens either way.
  return std::fclose(out) == 0 && written;
}

// Wall time, including any waiting for the disk, from a clock that is never set back.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy. The list must not be empty, which main ensures by refusing zero rounds. Nine
// values give the fifth, four the mean of the second and third.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool given = argc > 1 && std::strcmp(argv[1], "--page") == 0;
  unsigned width = !given && argc > 2 ? unsigned(std::atoi(argv[1])) : 6000;
  unsigned height = !given && argc > 2 ? unsigned(std::atoi(argv[2])) : 4000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  TIFFSetWarningHandler(nullptr);
  FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
  const std::vector<std::uint8_t> pixels =
      !given ? page(width, height)
      : argc > 2 ? page_of_file(argv[2], width, height)
                 : std::vector<std::uint8_t>();
  if (width == 0 || height == 0 || rounds <= 0 || pixels.empty()) {
    std::fprintf(stderr,
                 "Usage: walk_cost [width height rounds]   walk_cost --page <image file> [rounds]\n");
    return 2;
  }
  char folder[] = "/tmp/walk_cost.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string at = folder;
  struct Kind {
    const char* name;
    std::string path;
    FREE_IMAGE_FORMAT format;
    bool written;
  };
  std::vector<Kind> kinds = {
      {"PSD, PackBits rows", at + "/page.psd", FIF_PSD,
       write_bytes(at + "/page.psd", psd_of(pixels, width, height))},
      {"IFF, ILBM ByteRun1 planes", at + "/page.iff", FIF_IFF,
       write_bytes(at + "/page.iff", ilbm_of(pixels, width, height))},
      {"TIFF, deflate strips of 16 rows", at + "/strips.tif", FIF_TIFF,
       write_tiff(at + "/strips.tif", pixels, width, height, false)},
      {"TIFF, deflate tiles of 256 x 256", at + "/tiles.tif", FIF_TIFF,
       write_tiff(at + "/tiles.tif", pixels, width, height, true)},
      {"BMP, 8-bit runs", at + "/page.bmp", FIF_BMP,
       save_with_library(at + "/page.bmp", pixels, width, height, FIF_BMP, BMP_SAVE_RLE) &&
           drop_last_end_of_line(at + "/page.bmp")},
      {"GIF, LZW", at + "/page.gif", FIF_GIF,
       save_with_library(at + "/page.gif", pixels, width, height, FIF_GIF, 0)},
      {"XPM, pixel rows", at + "/page.xpm", FIF_XPM,
       save_with_library(at + "/page.xpm", pixels, width, height, FIF_XPM, 0)},
      {"SGI, run-length rows", at + "/page.sgi", FIF_SGI,
       write_bytes(at + "/page.sgi", sgi_of(pixels, width, height))},
      {"PCX, run-length lines", at + "/page.pcx", FIF_PCX,
       write_bytes(at + "/page.pcx", pcx_of(pixels, width, height))},
      {"TARGA, run-length packets", at + "/page.tga", FIF_TARGA,
       save_with_library(at + "/page.tga", pixels, width, height, FIF_TARGA, TARGA_SAVE_RLE)},
  };
  std::printf(
      "%u x %u page%s%s, %d interleaved rounds: medians of the look (with its walk) and of "
      "the library's decode\n",
      width, height, given ? " of " : "", given ? argv[2] : "", rounds);
  int status = 0;
  for (const Kind& kind : kinds) {
    if (!kind.written) {
      std::printf("%-34s could not be written\n", kind.name);
      status = 1;
      continue;
    }
    std::vector<double> looks, decodes;
    bool safe = true, decoded = true;
    for (int round = 0; round < rounds; ++round) {
      CheckedStream checked;
      checked.stream = std::fopen(kind.path.c_str(), "rb");
      if (checked.stream == nullptr) return 1;
      std::fseek(checked.stream, 0, SEEK_END);
      const std::uint64_t size = std::uint64_t(std::ftell(checked.stream));
      auto start = std::chrono::steady_clock::now();
      safe = look_at_file(kind.format, checked, size).safe_to_decode && safe;
      looks.push_back(seconds_since(start));
      std::fclose(checked.stream);
      start = std::chrono::steady_clock::now();
      FIBITMAP* bitmap = FreeImage_Load(kind.format, kind.path.c_str(), 0);
      decodes.push_back(seconds_since(start));
      if (bitmap == nullptr) decoded = false;
      FreeImage_Unload(bitmap);
    }
    const double look = median(looks), decode = median(decodes);
    std::printf("%-34s look %8.2f ms, decode %8.2f ms, look/decode %.3f%s%s\n", kind.name,
                look * 1e3, decode * 1e3, look / decode, safe ? "" : " (the look refused it)",
                decoded ? "" : " (the decode failed)");
    if (!safe || !decoded) status = 1;
    std::remove(kind.path.c_str());
  }
  rmdir(folder);
  return status;
}
