// PCX (ZSoft Paintbrush).
#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tool/formats/block_reader.h"
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

constexpr long kHeaderBytes = 128;

struct PcxLayout {
  bool eight_bit = false;  // one plane of 8 bits; the decoder makes other images 1-, 4- or 24-bit
  bool run_length = false;
  std::uint64_t line_bytes = 0;  // bytes per line of all planes
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

bool pcx_layout(FileBytes& file, PcxLayout& layout) {
  unsigned char header[kHeaderBytes];
  if (!file.read_at(0, header, sizeof header)) return false;
  const unsigned left = little_endian_16(header + 4), top = little_endian_16(header + 6);
  const unsigned right = little_endian_16(header + 8), bottom = little_endian_16(header + 10);
  if (left >= right || top >= bottom) return false;
  layout.eight_bit = header[3] == 8 && header[65] == 1;
  layout.run_length = header[2] == 1;
  layout.line_bytes = std::uint64_t(little_endian_16(header + 66)) * header[65];
  layout.width = right - left + 1;
  layout.height = bottom - top + 1;
  return true;
}

// The bitmap is as wide as the window, whatever the bytes per line.
std::uint64_t pcx_decoded_bytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t line_bytes) {
  return times(std::max(line_bytes, width), height);
}

// What 64 bytes of runs that start on a code hold, classified all at once: bit i of each mask
// stands for byte i. A byte with its two top bits set is a run's count, unless it is the byte of
// the run before it; every other byte is itself, or a run's byte.
struct PcxCodes {
  std::uint64_t counts = 0;     // the runs' count bytes
  std::uint64_t zero_runs = 0;  // count bytes of count 0
  std::uint64_t literals = 0;   // bytes that stand for themselves
  bool ends_in_count = false;   // the 64th byte is a count, whose run's byte comes next
  std::uint64_t decoded = 0;    // the bytes of the line that they give
};

constexpr std::size_t kPcxCodeBlock = 64;

// The bits of `high` (bytes with the top two bits set) that are counts, where byte 0 starts a
// code. In each stretch of such bytes, counts and run bytes alternate from the stretch's first
// byte on: the byte after any other byte starts a code, whichever role that byte had. Adding each
// stretch's first bit where it lies on an odd position carries through that stretch alone, and so
// marks the stretches that start on odd positions.
std::uint64_t pcx_count_bits(std::uint64_t high) {
  constexpr std::uint64_t kEven = 0x5555555555555555u;
  const std::uint64_t starts = high & ~(high << 1);
  const std::uint64_t odd_stretches = high & ~(high + (starts & ~kEven));
  return (odd_stretches & ~kEven) | (high & ~odd_stretches & kEven);
}

PcxCodes pcx_codes(const unsigned char* bytes) {
  std::uint64_t high = 0, zero = 0;
#ifdef __SSE2__
  const __m128i top_bits = _mm_set1_epi8(char(0xC0));
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const unsigned part_high =
        unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top_bits), top_bits)));
    const unsigned part_zero = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, top_bits)));
    high |= std::uint64_t(part_high) << (16 * part);
    zero |= std::uint64_t(part_zero) << (16 * part);
  }
#else
  for (unsigned i = 0; i < kPcxCodeBlock; ++i) {
    high |= std::uint64_t((bytes[i] & 0xC0) == 0xC0) << i;
    zero |= std::uint64_t(bytes[i] == 0xC0) << i;
  }
#endif
  PcxCodes codes;
  codes.counts = pcx_count_bits(high);
  codes.zero_runs = codes.counts & zero;
  codes.literals = ~high & ~(codes.counts << 1);
  codes.ends_in_count = (codes.counts >> 63) != 0;
  std::uint64_t decoded = std::uint64_t(__builtin_popcountll(codes.literals));
#ifdef __SSE2__
  const __m128i bit_of_byte = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4,
                                           2, 1);
  const __m128i low_bits = _mm_set1_epi8(0x3F);
  __m128i sums = _mm_setzero_si128();
  for (unsigned part = 0; part < 4; ++part) {
    const unsigned part_counts = unsigned(codes.counts >> (16 * part)) & 0xFFFF;
    if (part_counts == 0) continue;
    const __m128i spread = _mm_unpacklo_epi64(_mm_set1_epi8(char(part_counts & 0xFF)),
                                              _mm_set1_epi8(char(part_counts >> 8)));
    const __m128i is_count = _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_byte), bit_of_byte);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    sums = _mm_add_epi64(
        sums, _mm_sad_epu8(_mm_and_si128(_mm_and_si128(v, low_bits), is_count),
                           _mm_setzero_si128()));
  }
  decoded += std::uint64_t(_mm_cvtsi128_si32(sums)) +
             std::uint64_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
#else
  for (std::uint64_t rest = codes.counts; rest != 0; rest &= rest - 1)
    decoded += bytes[__builtin_ctzll(rest)] & 0x3F;
#endif
  codes.decoded = decoded;
  return codes;
}

// Walks one line of `line_bytes` from the reader's next byte: false when its runs do not end with
// it, a run has count 0, or the file ends first. While 64 bytes of runs end short of the line's
// end they are judged at once (pcx_codes); the codes that end the line are walked one by one.
bool pcx_walk_line(BlockReader& runs, std::uint64_t line_bytes) {
  std::uint64_t x = 0;
  while (x < line_bytes) {
    // The codes after a block of 64 may start with the last one's run byte: 65 bytes are needed.
    std::size_t one_by_one = std::size_t(-1);  // codes walked one by one, to the line's end
    if (runs.have(kPcxCodeBlock + 1)) {
      const PcxCodes codes = pcx_codes(runs.next());
      if (x + codes.decoded < line_bytes) {
        if (codes.zero_runs != 0) return false;
        x += codes.decoded;
        runs.advance(kPcxCodeBlock + (codes.ends_in_count ? 1 : 0));
        continue;
      }
      one_by_one = kPcxCodeBlock + 1;  // the line ends among them
    }
    for (std::size_t walked = 0; x < line_bytes && walked < one_by_one;) {
      if (!runs.have(1)) return false;
      const unsigned code = *runs.next();
      const bool run = (code & 0xC0) == 0xC0;
      const std::uint64_t count = run ? code & 0x3F : 1;
      if (run && (count == 0 || !runs.have(2))) return false;
      const std::size_t code_bytes = run ? 2 : 1;
      runs.advance(code_bytes);
      walked += code_bytes;
      if (count > line_bytes - x) return false;
      x += count;
    }
  }
  return true;
}

// The decoder reads uncompressed files (encoding 0) wrongly: it consumes twice a line's bytes, less
// one, for each line, so their pixels come out shifted and mixed with the next lines' or the
// palette's (a 16 x 16 picture gets threshold 112 instead of 127). Those of 8 bits are refused as
// damaged.
//
// The run-length decoder ends a run at the end of each line and drops the rest of it, decodes a
// cut file from the stale end of its read-ahead block, and looks for the palette of an 8-bit image
// in the file's last 769 bytes (a 0x0C mark and 256 colours). A whole file holds every line's
// bytes in runs that end with the line, then its palette, or nothing at all. A run of count 0
// (0xC0) is none to independent decoders, while this one repeats its byte to the line's end; and a
// window wider than the line gets pixels that no line holds. Neither is in a whole file. Images of
// other kinds, whatever their encoding, are left to the header-only load and the gate, which
// refuse them undecoded.
bool pcx_runs_fill_the_lines(FileBytes& file, const PcxLayout& layout) {
  if (!layout.eight_bit) return true;
  if (!layout.run_length) return false;
  if (layout.line_bytes < layout.width) return false;
  BlockReader runs(file, kHeaderBytes);
  for (std::uint64_t y = 0; y < layout.height; ++y) {
    if (!pcx_walk_line(runs, layout.line_bytes)) return false;
  }
  const std::int64_t pixels_end = runs.position();
  const std::int64_t file_end = std::int64_t(file.size());
  unsigned char mark = 0;
  const std::int64_t palette_at = file_end - 769;
  const bool palette =
      palette_at >= pixels_end && file.read_at(palette_at, &mark, 1) && mark == 0x0C;
  return palette || pixels_end == file_end;
}

}  // namespace

// A 2-byte run stands for 63 bytes at most.
FormatLook pcx_look(FileBytes& file) {
  FormatLook look;
  // The run-length decoder reads ahead in 2 KB blocks, so the last read of a whole file comes up
  // short too and a cut one never reads nothing: cuts are found by walking the runs instead.
  look.cut_sign = CutSign::kNone;
  PcxLayout layout;
  if (!pcx_layout(file, layout)) {  // the decoder refuses it
    look.capacity = no_capacity_bound();
    return look;
  }
  look.capacity = holds_at_most(times(file.size(), kPcxRunBytes) / 2);
  look.capacity.decoded_bytes = pcx_decoded_bytes;
  look.capacity.layout = layout.line_bytes;
  look.safe_to_decode = pcx_runs_fill_the_lines(file, layout);
  return look;
}
