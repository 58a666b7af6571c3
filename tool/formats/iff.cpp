// IFF: ILBM (interleaved bit planes) and PBM (chunky) pictures, raw or ByteRun1-coded.
#include <algorithm>

#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

namespace {

struct BitmapHeader {
  bool chunky = false;  // "PBM ": a byte a pixel; otherwise one bit plane after another
  std::uint64_t width = 0, height = 0;
  unsigned planes = 0;   // with the mask plane that the decoder counts for masking 1 and 3
  unsigned masking = 0;  // 0 none, 1 a mask plane, 2 a transparent colour, 3 lasso
  unsigned compression = 0;
  bool compressed = false;  // whether the decoder reads the body as ByteRun1
  unsigned headers = 0;     // the bitmap headers before the body
};

// The FORM's chunks up to the body, as the decoder reads them.
struct IffForm {
  bool is_picture = false;  // a FORM of ILBM or PBM
  BitmapHeader header;      // the last bitmap header before the body
  bool chunks_fit = true;   // every chunk header there, and inside the FORM's size
  long body_at = -1;        // the body chunk's offset, if the chunks reach one
  std::uint32_t body_size = 0;
};

// The decoder reads the chunks in order until their sizes use up the FORM's size exactly (an
// overshoot wraps around, and it then reads at the end of the file for ever) or it reaches the
// body, each bitmap header replacing the one before; chunks are padded to even sizes. It decodes
// an ILBM body as ByteRun1 for any compression but 0, a PBM one only for 1.
IffForm read_form(FileBytes& file) {
  IffForm form;
  unsigned char start[12];
  if (!file.read_at(0, start, sizeof start) || big_endian_32(start) != 0x464F524D) return form;
  const std::uint32_t type = big_endian_32(start + 8);
  if (type != 0x494C424D && type != 0x50424D20) return form;  // "ILBM", "PBM "
  form.is_picture = true;
  BitmapHeader& header = form.header;
  header.chunky = type == 0x50424D20;
  std::uint64_t left = (big_endian_32(start + 4) - 4u) & 0xFFFFFFFF;  // as the decoder counts
  long offset = 12;
  while (left != 0) {
    unsigned char bytes[8 + 20];
    if (!file.read_at(offset, bytes, 8)) {
      form.chunks_fit = false;
      break;
    }
    const std::uint32_t id = big_endian_32(bytes), size = big_endian_32(bytes + 4);
    if (id == 0x424F4459) {  // "BODY": the decoder returns after it
      form.body_at = offset, form.body_size = size;
      break;
    }
    const std::uint64_t padded = std::uint64_t(size) + (size & 1);
    if (padded + 8 > left) {
      form.chunks_fit = false;
      break;
    }
    if (id == 0x424D4844 && file.read_at(offset + 8, bytes + 8, 20)) {  // "BMHD"
      header.width = big_endian_16(bytes + 8);
      header.height = big_endian_16(bytes + 10);
      header.masking = bytes[17];
      header.planes = bytes[16] + (header.masking & 1);  // the decoder's count of planes
      header.compression = bytes[18];
      header.compressed = header.chunky ? header.compression == 1 : header.compression != 0;
      ++header.headers;
    }
    left -= padded + 8;
    offset += 8 + long(padded);
  }
  return form;
}

// Whether the bitmap header has one reading: other readers take the last of two headers or the
// first, give compression codes other than ByteRun1 their own meaning or none, and read an ILBM's
// mask plane as a mask, where the decoder ORs it into the pixels as one more bit (and takes the
// lasso's masking 3, which has no plane, for one).
bool header_has_one_reading(const BitmapHeader& header) {
  return header.headers == 1 && header.compression <= 1 && (header.chunky || !(header.masking & 1));
}

// What a row's layout is called in a FileCapacity: its planes for ILBM, kChunky for PBM.
constexpr std::uint64_t kChunky = kNoLimit;

std::uint64_t layout_of(const BitmapHeader& header) {
  return header.chunky ? kChunky : header.planes;
}

// The bytes of one plane's row of an ILBM: a bit a pixel, padded to 16 bits.
std::uint64_t plane_row_bytes_of(std::uint64_t width) { return (width + 15) / 16 * 2; }

// The bytes of a row: a byte a pixel, padded to even, for PBM; per plane, a bit a pixel padded to
// 16 bits, for ILBM.
std::uint64_t row_bytes_of(std::uint64_t width, std::uint64_t layout) {
  return layout == kChunky ? (width + 1) / 2 * 2 : times(layout, plane_row_bytes_of(width));
}

std::uint64_t iff_decoded_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t layout) {
  return times(row_bytes_of(width, layout), height);
}

// Rows from the cursor, which must all lie in the body, before `body_end`, and in the file: raw,
// or ByteRun1-coded (n < 128: n + 1 literal bytes; n > 128: the next byte 257 - n times; 128:
// nothing). Coded, each ILBM plane's row (the decoder drops the rest of a run that passes the
// row of all planes, and other readers a run that passes one plane's row) and each PBM row must
// end exactly at its end. The decoder reads on past a short body into the chunks after it.
bool rows_are_whole(FileBytes& file, const BitmapHeader& header, std::int64_t body_end) {
  const std::int64_t rows_end_bound = std::min<std::int64_t>(body_end, file.size());
  if (!header.compressed) {
    const std::uint64_t row_bytes = row_bytes_of(header.width, layout_of(header));
    const std::uint64_t rows_bytes = times(row_bytes, header.height);
    return file.position() <= rows_end_bound &&
           rows_bytes <= std::uint64_t(rows_end_bound - file.position());
  }
  const std::uint64_t unit_bytes =
      header.chunky ? row_bytes_of(header.width, kChunky) : plane_row_bytes_of(header.width);
  const std::uint64_t units = times(header.height, header.chunky ? 1 : header.planes);
  for (std::uint64_t unit = 0; unit < units; ++unit) {
    for (std::uint64_t x = 0; x < unit_bytes;) {
      const int code = file.next_byte();
      if (code < 0) return false;
      if (code == 128) continue;
      const std::uint64_t count = code < 128 ? std::uint64_t(code) + 1 : 257u - unsigned(code);
      if (count > unit_bytes - x) return false;
      const long data_bytes = code < 128 ? long(count) : 1;
      if (!file.skip(data_bytes - 1) || file.next_byte() < 0) return false;
      x += count;
    }
  }
  return file.position() <= rows_end_bound;
}

// The decoder decodes the body's rows without checking that runs stay in their row (a chunky row
// takes whole runs past its end and a run of no-ops at the end of the file loops; a plane's row
// drops the rest of a run). Images of other kinds are left to the gate.
bool iff_chunks_and_rows_are_whole(FileBytes& file, const IffForm& form) {
  if (!form.is_picture) return true;  // the decoder refuses it
  const BitmapHeader& header = form.header;
  const bool has_header = header.headers > 0;
  if (has_header && !header_has_one_reading(header)) return false;
  if (has_header && header.planes > 8) return true;  // the gate refuses it undecoded
  if (!form.chunks_fit) return false;
  // Without a body, or a header before it, the decoder refuses the file.
  if (form.body_at < 0 || !has_header) return true;
  return file.seek_to(form.body_at + 8) &&
         rows_are_whole(file, header, form.body_at + 8 + long(form.body_size));
}

}  // namespace

// Up to 8 planes decode to an 8-bit image, 24 to a 24-bit one; the decoder refuses the rest. A
// ByteRun1 run of 2 bytes stands for 128 bytes.
FormatLook iff_look(FileBytes& file) {
  FormatLook look;
  look.cut_sign = CutSign::kAnyShortRead;  // it reads each chunk exactly
  const IffForm form = read_form(file);
  const BitmapHeader& header = form.header;
  if (header.headers > 0) {
    look.size_declared = header.planes <= 8 || header.planes == 24;
    look.declared.width = header.width;
    look.declared.height = header.height;
    look.declared.can_be_8bit = header.planes <= 8;
    look.capacity =
        holds_at_most(times(file.size(), header.compressed ? kPackBitsBytesPerByte : 1));
    look.capacity.decoded_bytes = iff_decoded_bytes;
    look.capacity.layout = layout_of(header);
  } else {
    look.capacity = no_capacity_bound();
  }
  look.safe_to_decode = iff_chunks_and_rows_are_whole(file, form);
  return look;
}
