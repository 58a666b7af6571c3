// What a file of a given size can decode to, format by format, and what memory is left.
#include "tool/size_limits.h"

#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// a * b, saturating instead of wrapping.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kNoLimit / a) return kNoLimit;
  return a * b;
}

bool read_at(CheckedStream& input, long offset, void* bytes, std::size_t count) {
  return std::fseek(input.stream, offset, SEEK_SET) == 0 &&
         std::fread(bytes, 1, count, input.stream) == count;
}

std::uint32_t little_endian_32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
}

// Most bytes of decoded data per byte of compressed data for each TIFF compression that can hold
// 8-bit pixels; 0 for those with no useful bound (the modern dictionary and arithmetic coders).
std::uint64_t tiff_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // a 2-byte run stands for 128 bytes
    case COMPRESSION_LZW:
      return 3641;  // a code of 9 bits or more, 4096 bytes at most
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;  // deflate's 258-byte match in 2 bits
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return 512;  // every 8x8 block costs at least one bit
    default:
      return 0;
  }
}

// libtiff reads the file through the checked stream, like FreeImage's own TIFF reader does.
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  return tmsize_t(
      std::fread(buffer, 1, std::size_t(size), static_cast<CheckedStream*>(handle)->stream));
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int origin) {
  std::FILE* stream = static_cast<CheckedStream*>(handle)->stream;
  if (std::fseek(stream, long(offset), origin) != 0) return toff_t(-1);
  return toff_t(std::ftell(stream));
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) {
  std::FILE* stream = static_cast<CheckedStream*>(handle)->stream;
  const long here = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  std::fseek(stream, here, SEEK_SET);
  return toff_t(size);
}
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// The most bytes the first directory's strips or tiles can decode to.
std::uint64_t tiff_most_decoded_bytes(CheckedStream& input) {
  if (std::fseek(input.stream, 0, SEEK_SET) != 0) return kNoLimit;
  TIFF* tiff = TIFFClientOpen("input", "rm", &input, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (tiff == nullptr) return kNoLimit;
  std::uint64_t most = kNoLimit;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t expansion = tiff_expansion(compression);
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t* byte_counts = nullptr;
  if (expansion != 0 &&
      TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byte_counts) &&
      byte_counts != nullptr) {
    std::uint64_t stored = 0;
    for (std::uint32_t i = 0; i < pieces; ++i)
      stored = std::min(kNoLimit - 1, stored + byte_counts[i]);
    most = times(stored, expansion);
  }
  TIFFClose(tiff);
  return most;
}

// The same, silently: the library's own reader has just read this directory and reported what is
// wrong with it.
std::uint64_t tiff_most_decoded_bytes_quietly(CheckedStream& input) {
  const TIFFErrorHandler error_handler = TIFFSetErrorHandler(nullptr);
  const TIFFErrorHandler warning_handler = TIFFSetWarningHandler(nullptr);
  const std::uint64_t most = tiff_most_decoded_bytes(input);
  TIFFSetErrorHandler(error_handler);
  TIFFSetWarningHandler(warning_handler);
  return most;
}

// The most pixels a byte of a JPEG file can stand for. With Huffman coding every 8x8 block costs
// at least one bit, so 512; arithmetic coding and the rarer processes get no bound. The markers
// are found as the decoder finds them: bytes between segments are skipped as garbage, a marker it
// does not know is passed over without a length (the library lets the decoder go on after one),
// and the first frame header decides.
std::uint64_t jpeg_pixels_per_byte(CheckedStream& input) {
  std::FILE* stream = input.stream;
  if (std::fseek(stream, 2, SEEK_SET) != 0) return kNoLimit;  // past the start-of-image marker
  for (;;) {
    int code = std::fgetc(stream);
    while (code != EOF && code != 0xFF) code = std::fgetc(stream);
    while (code == 0xFF) code = std::fgetc(stream);  // fill bytes
    if (code == EOF) return kNoLimit;
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) return 512;
    if (code >= 0xC3 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      return kNoLimit;
    }
    if (code == 0xDA || code == 0xD9) return kNoLimit;  // scan or end before any frame header
    const bool has_length = code == 0xC4 || code == 0xCC || (code >= 0xDB && code <= 0xDD) ||
                            (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
    if (!has_length) continue;
    const int high = std::fgetc(stream), low = std::fgetc(stream);
    if (high == EOF || low == EOF) return kNoLimit;
    if (std::fseek(stream, long(high << 8 | low) - 2, SEEK_CUR) != 0) return kNoLimit;
  }
}

std::uint64_t read_number_after(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == key) {
      std::uint64_t value = 0;
      if (in >> value) return value;
      return kNoLimit;
    }
  }
  return kNoLimit;
}

std::uint64_t read_single_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return kNoLimit;  // absent, or "max"
}

// Headroom left under the process's own control group (cgroup v2).
std::uint64_t control_group_headroom() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string folder = "/sys/fs/cgroup" + line.substr(3);
    const std::uint64_t limit = read_single_number(folder + "/memory.max");
    const std::uint64_t used = read_single_number(folder + "/memory.current");
    if (limit == kNoLimit || used == kNoLimit) return kNoLimit;
    return limit > used ? limit - used : 0;
  }
  return kNoLimit;
}

// Headroom under a resource limit, given what the process uses of it now.
std::uint64_t limit_headroom(int resource, std::uint64_t used) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

std::uint64_t bitmap_bytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel) {
  const std::uint64_t row_bytes = (times(width, bits_per_pixel) + 31) / 32 * 4;
  return times(row_bytes, height);
}

bool file_can_hold(FREE_IMAGE_FORMAT format, std::uint64_t width, std::uint64_t height,
                   CheckedStream& input, std::uint64_t file_size) {
  const std::uint64_t pixels = times(width, height);
  switch (format) {
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      // Uncompressed: a byte per 8-bit pixel in binary, at least two characters in text.
      return pixels <= file_size;
    case FIF_BMP: {
      // Uncompressed unless the info header says run-length encoding, which has no bound (one
      // code can end the picture); OS/2 headers (12 bytes) cannot compress.
      unsigned char info[20];
      if (!read_at(input, 14, info, sizeof info)) return true;
      const bool compressed = little_endian_32(info) >= 40 && little_endian_32(info + 16) != 0;
      return compressed || pixels <= file_size;
    }
    case FIF_ICO:  // an icon is a BMP or a PNG, and PNG compresses further
    case FIF_PNG: {
      // Deflate expands 1032 times at most; each row has a filter byte and at least a bit a pixel.
      const std::uint64_t least_raw = times(height, 1 + (width + 7) / 8);
      return least_raw <= times(file_size, 1032);
    }
    case FIF_TIFF:
      return pixels <= tiff_most_decoded_bytes_quietly(input);
    case FIF_JPEG:
      return pixels <= times(file_size, jpeg_pixels_per_byte(input));
    case FIF_GIF:
      // LZW codes of 3 bits or more, each standing for 4096 pixels at most.
      return pixels <= times(file_size, 10923);
    default:
      return true;
  }
}

bool frame_size_from_file(FREE_IMAGE_FORMAT format, CheckedStream& input, std::uint64_t& width,
                          std::uint64_t& height) {
  if (format != FIF_GIF) return false;
  // Header and logical screen descriptor, then the global colour table if there is one.
  unsigned char screen[13];
  if (!read_at(input, 0, screen, sizeof screen)) return false;
  long offset = 13;
  if (screen[10] & 0x80) offset += 3L << ((screen[10] & 7) + 1);
  // Extensions (0x21, a label, then sub-blocks) come before the first image descriptor (0x2C).
  unsigned char block[10];
  while (read_at(input, offset, block, 1)) {
    if (block[0] == 0x2C) {
      if (!read_at(input, offset, block, sizeof block)) return false;
      width = block[5] | block[6] << 8;
      height = block[7] | block[8] << 8;
      return true;
    }
    if (block[0] != 0x21) return false;
    offset += 2;
    for (unsigned char length = 1; length != 0; offset += 1 + length) {
      if (!read_at(input, offset, &length, 1)) return false;
    }
  }
  return false;
}

namespace {
bool memory_frozen = false;
std::uint64_t frozen_memory = 0;
}  // namespace

void freeze_memory_available() {
  frozen_memory = memory_available();
  memory_frozen = true;
}

std::uint64_t memory_available() {
  if (memory_frozen) return frozen_memory;
  std::uint64_t available = kNoLimit;
  const std::uint64_t free_memory_kib = read_number_after("/proc/meminfo", "MemAvailable:");
  const std::uint64_t free_swap_kib = read_number_after("/proc/meminfo", "SwapFree:");
  if (free_memory_kib != kNoLimit) {
    available = times(free_memory_kib + (free_swap_kib != kNoLimit ? free_swap_kib : 0), 1024);
  }
  available = std::min(available, control_group_headroom());
  const long page = sysconf(_SC_PAGESIZE);
  // In pages: total size, resident, shared, text, libraries (unused), data and stack.
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, libraries = 0, data = 0;
  std::ifstream statm("/proc/self/statm");
  if (page > 0 && statm >> size >> resident >> shared >> text >> libraries >> data) {
    available = std::min(available, limit_headroom(RLIMIT_AS, times(size, page)));
    available = std::min(available, limit_headroom(RLIMIT_DATA, times(data, page)));
  }
  return available;
}
