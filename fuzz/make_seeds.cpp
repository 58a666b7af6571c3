// Writes the fuzz target's seed corpus into the folder given: a small valid file in every format
// that FreeImage reads, named with the format's usual extension (the library tells CUT, PCD and
// WBMP files by their name alone). Each format gets an 8-bit picture where it can hold one, and a
// picture of another kind (colour, 1-, 4- or 16-bit, floating point) where it can hold that.
// Formats that FreeImage writes are saved through it; the others are built here byte by byte,
// one short writer per format, and the forms that the tests build too by the writers they share
// (crafted_files.h).
//   Usage: make_fuzz_seeds <folder>
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "crafted_files.h"
#include "seed_picture.h"

namespace {

constexpr unsigned kWidth = kSeedWidth, kHeight = kSeedHeight;

// ---- Building files byte by byte.

void put_be16(std::string& bytes, unsigned value) {
  bytes += char(value >> 8);
  bytes += char(value);
}
void put_be32(std::string& bytes, std::uint32_t value) {
  put_be16(bytes, value >> 16);
  put_be16(bytes, value & 0xFFFF);
}
void put_le16(std::string& bytes, unsigned value) {
  bytes += char(value);
  bytes += char(value >> 8);
}
void put_le32(std::string& bytes, std::uint32_t value) {
  put_le16(bytes, value & 0xFFFF);
  put_le16(bytes, value >> 16);
}

// Byte `x` of row `row` counted from the top, the order in which most formats store rows.
std::uint8_t top_down(unsigned x, unsigned row) { return seed_byte(x, kHeight - 1 - row); }

// The seed picture's rows from the top, `bytes_per_pixel` bytes a pixel.
std::string top_down_row(unsigned row, unsigned bytes_per_pixel) {
  std::string bytes;
  for (unsigned x = 0; x < kWidth * bytes_per_pixel; ++x) bytes += char(top_down(x, row));
  return bytes;
}

// PackBits as Macintosh and IFF files use it: literal packets of at most 128 bytes, each after
// its length less one.
std::string pack_bits(const std::string& bytes) {
  std::string packed;
  for (std::size_t at = 0; at < bytes.size(); at += 128) {
    const std::string literal = bytes.substr(at, 128);
    packed += char(literal.size() - 1);
    packed += literal;
  }
  return packed;
}

// ---- Pictures saved through FreeImage.

// The seed picture, `width` x `height` pixels of `bits_per_pixel` and `type`.
FIBITMAP* picture(int bits_per_pixel, FREE_IMAGE_TYPE type = FIT_BITMAP, unsigned width = kWidth,
                  unsigned height = kHeight) {
  FIBITMAP* bitmap = FreeImage_AllocateT(type, int(width), int(height), bits_per_pixel);
  if (bitmap == nullptr) return nullptr;
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const int entries = 1 << bits_per_pixel;
    for (int i = 0; i < entries; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i * 255 / (entries - 1));
    }
  }
  const bool floating = type == FIT_FLOAT || type == FIT_RGBF || type == FIT_RGBAF;
  const unsigned row_bytes = FreeImage_GetLine(bitmap);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, int(y));
    if (floating) {
      float* samples = reinterpret_cast<float*>(row);
      for (unsigned i = 0; i < row_bytes / sizeof(float); ++i) samples[i] = seed_byte(i, y) / 255.f;
    } else {
      for (unsigned x = 0; x < row_bytes; ++x) row[x] = seed_byte(x, y);
    }
  }
  return bitmap;
}

// The bytes of the seed picture at `bits_per_pixel` as FreeImage writes them in `format` with
// save `flags`.
std::string encoded_picture(FREE_IMAGE_FORMAT format, int flags, int bits_per_pixel) {
  std::string bytes;
  FIBITMAP* bitmap = picture(bits_per_pixel);
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* data = nullptr;
  DWORD size = 0;
  if (bitmap != nullptr && FreeImage_SaveToMemory(format, bitmap, memory, flags) &&
      FreeImage_AcquireMemory(memory, &data, &size)) {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  FreeImage_CloseMemory(memory);
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
  return bytes;
}

// FreeImage's run-length BMP (grey-rle.bmp) ends its last row with an end-of-line code before the
// end-of-bitmap code, and its reader, which stops looking once the last row is ended, refuses
// that. Both forms are valid; this one leaves the last end-of-line out.
std::string bmp_run_length_ending_with_the_bitmap() {
  std::string file = encoded_picture(FIF_BMP, BMP_SAVE_RLE, 8);
  if (file.size() > 54 && file.compare(file.size() - 4, 4, std::string("\0\0\0\1", 4)) == 0) {
    file.erase(file.size() - 4, 2);
    std::string size;
    put_le32(size, file.size());
    file.replace(2, 4, size);
  }
  return file;
}

// The seed picture as the crafted files' writers take it, `bytes_per_pixel` bytes a pixel.
CraftedPicture crafted_seed_picture(unsigned bytes_per_pixel) {
  CraftedPicture picture;
  picture.width = kWidth, picture.height = kHeight, picture.bytes_per_pixel = bytes_per_pixel;
  for (unsigned row = 0; row < kHeight; ++row) picture.rows += top_down_row(row, bytes_per_pixel);
  return picture;
}

// ImageMagick's default BMP as FreeImage's with the 124-byte version 5 info header in place of
// the 40-byte one: the extra fields, colour masks and colour space, left zero, and no data size.
std::string bmp_with_version_5_header() {
  BmpForm form;
  form.info_size = 124;
  form.colour_fields = false;
  form.states_data_size = false;
  return crafted_bmp(crafted_seed_picture(1), form);
}

// A tiled TIFF without a SamplesPerPixel entry, as PIL writes one: little-endian, one tile of
// 32 x 16 holding the picture (the rest of it zero), uncompressed, without PlanarConfiguration.
std::string tiled_tiff_without_samples_per_pixel() {
  TiledTiffForm form;
  form.tile_width = 32, form.tile_height = 16;
  form.planar_configuration = false;
  return crafted_tiled_tiff(crafted_seed_picture(1), form);
}

// ---- Formats that FreeImage reads but cannot write, one writer each.

// Dr. Halo CUT: width, height and a reserved word, then each row as its byte count, its packets
// (high bit set: a run of the next byte; clear: that many literal bytes) and a 0 that ends it. The
// palette lives in a separate file; without one the picture is grey.
std::string cut_file() {
  std::string file;
  put_le16(file, kWidth);
  put_le16(file, kHeight);
  put_le16(file, 0);
  for (unsigned row = 0; row < kHeight; ++row) {
    const std::string packets = char(kWidth) + top_down_row(row, 1) + '\0';
    put_le16(file, packets.size());
    file += packets;
  }
  return file;
}

// DirectDraw surface, uncompressed: "DDS ", a 124-byte surface description (its pixel format gives
// the bits per pixel and the channel masks), then the rows from the top. The 8-bit kind is
// R3G3B2, which the library reads as 8-bit indices.
std::string dds_file(unsigned bits_per_pixel) {
  const bool eight = bits_per_pixel == 8;
  std::string file = "DDS ";
  put_le32(file, 124);
  put_le32(file, 0x100F);  // caps, height, width, pitch and pixel format are set
  put_le32(file, kHeight);
  put_le32(file, kWidth);
  put_le32(file, kWidth * bits_per_pixel / 8);
  file.append(4 + 4 + 44, '\0');  // depth, mipmap count, reserved
  put_le32(file, 32);             // the pixel format
  put_le32(file, 0x40);           // RGB
  put_le32(file, 0);
  put_le32(file, bits_per_pixel);
  put_le32(file, eight ? 0xE0 : 0xFF0000);
  put_le32(file, eight ? 0x1C : 0xFF00);
  put_le32(file, eight ? 0x03 : 0xFF);
  put_le32(file, 0);
  put_le32(file, 0x1000);        // a texture
  file.append(3 * 4 + 4, '\0');  // other caps, reserved
  for (unsigned row = 0; row < kHeight; ++row) file += top_down_row(row, bits_per_pixel / 8);
  return file;
}

// An IFF chunk: its type, its big-endian length and its data, padded to an even length.
std::string iff_chunk(const char* type, const std::string& data) {
  std::string chunk = type;
  put_be32(chunk, data.size());
  chunk += data;
  if (data.size() % 2 != 0) chunk += '\0';
  return chunk;
}

// The IFF bitmap header: size, position, planes, masking, compression, transparent colour,
// aspect and page size.
std::string iff_bitmap_header(unsigned planes, unsigned compression) {
  std::string header;
  put_be16(header, kWidth);
  put_be16(header, kHeight);
  put_be32(header, 0);
  header += char(planes);
  header += '\0';
  header += char(compression);
  header += '\0';
  put_be16(header, 0);
  header += char(10);
  header += char(11);
  put_be16(header, kWidth);
  put_be16(header, kHeight);
  return header;
}

std::string iff_grey_colour_map() {
  std::string map;
  for (int i = 0; i < 256; ++i) map.append(3, char(i));
  return map;
}

// IFF ILBM: a FORM holding the bitmap header, a colour map for 8 planes, and the body: each row
// as its bit planes one after another, each plane padded to 16 pixels. 24 planes are red, green
// and blue, eight each.
std::string ilbm_file(unsigned planes) {
  const unsigned plane_bytes = (kWidth + 15) / 16 * 2, bytes_per_pixel = planes / 8;
  std::string body;
  for (unsigned row = 0; row < kHeight; ++row) {
    for (unsigned plane = 0; plane < planes; ++plane) {
      std::string bits(plane_bytes, '\0');
      for (unsigned x = 0; x < kWidth; ++x) {
        const unsigned sample = top_down(x * bytes_per_pixel + plane / 8, row);
        if (sample >> (plane % 8) & 1) bits[x / 8] |= char(0x80 >> (x % 8));
      }
      body += bits;
    }
  }
  std::string form = "ILBM" + iff_chunk("BMHD", iff_bitmap_header(planes, 0));
  if (planes == 8) form += iff_chunk("CMAP", iff_grey_colour_map());
  return iff_chunk("FORM", form + iff_chunk("BODY", body));
}

// IFF PBM (Deluxe Paint's LBM): as ILBM, but the body holds 8-bit pixels, each row padded to an
// even length and compressed with ByteRun1 (PackBits).
std::string lbm_file() {
  std::string body;
  for (unsigned row = 0; row < kHeight; ++row) {
    body += pack_bits(top_down_row(row, 1) + std::string(kWidth % 2, '\0'));
  }
  const std::string form = "PBM " + iff_chunk("BMHD", iff_bitmap_header(8, 1)) +
                           iff_chunk("CMAP", iff_grey_colour_map()) + iff_chunk("BODY", body);
  return iff_chunk("FORM", form);
}

// Koala Painter (Commodore 64): the load address 0x6000, 8000 bytes of bitmap in 8 x 8 cells, 1000
// of screen colours, 1000 of colour memory and the background colour: 160 x 200 double-width
// pixels in 16 colours, which the library reads as 320 x 200 at 4 bits.
std::string koala_file() {
  std::string file = {'\x00', '\x60'};
  for (unsigned i = 0; i < 8000 + 1000 + 1000 + 1; ++i) file += char(seed_byte(i % 40, i / 40));
  return file;
}

// MNG: its signature, the header chunk (frame size, ticks per second, layer, frame and time
// counts, simplicity profile), then the chunks of a PNG datastream, and MEND.
std::string mng_chunk(const char* type, const std::string& data) {
  std::string chunk;
  put_be32(chunk, data.size());
  const std::string typed = type + data;
  chunk += typed;
  put_be32(chunk, FreeImage_ZLibCRC32(0, (BYTE*)typed.data(), typed.size()));
  return chunk;
}
std::string mng_file(const std::string& png) {
  std::string header;
  for (std::uint32_t value : {kWidth, kHeight, 1u, 1u, 1u, 0u, 1u}) put_be32(header, value);
  return "\x8AMNG\r\n\x1A\n" + mng_chunk("MHDR", header) + png.substr(8) + mng_chunk("MEND", "");
}

// Kodak Photo CD image pack up to its base resolution: the pack's header sectors ("PCD_IPI" at
// 2048), then from 0x30000 the 768 x 512 picture in pairs of rows: two rows of luma, then a row
// of the two chroma planes, each subsampled by two both ways.
std::string pcd_file() {
  const unsigned width = 768, height = 512;
  std::string file(0x30000, '\0');
  file.replace(0x800, 7, "PCD_IPI");
  for (unsigned pair = 0; pair < height / 2; ++pair) {
    for (unsigned y = 2 * pair; y < 2 * pair + 2; ++y) {
      for (unsigned x = 0; x < width; ++x) file += char(seed_byte(x % kWidth, y % kHeight));
    }
    for (unsigned x = 0; x < width; ++x) file += char(x < width / 2 ? 156 : 137);  // neutral
  }
  // The larger pictures follow in a real pack; without anything past the base picture, the file
  // would have the size of a headerless camera raw, which the raw decoder claims first.
  return file + std::string(2048, '\0');
}

// ZSoft PCX version 5: a 128-byte header, the rows with each plane padded to an even length and
// run-length encoded (a byte with its two top bits set repeats the next byte by its low six
// bits), and for 8-bit pictures a 256-colour palette after a 0x0C byte at the end.
std::string pcx_file(unsigned planes) {
  const unsigned plane_bytes = (kWidth + 1) / 2 * 2;
  std::string file = {'\x0A', '\x05', '\x01', '\x08'};
  for (unsigned value : {0u, 0u, kWidth - 1, kHeight - 1, 72u, 72u}) put_le16(file, value);
  file.append(48 + 1, '\0');  // 16-colour palette, reserved
  file += char(planes);
  put_le16(file, plane_bytes);
  put_le16(file, planes == 1 ? 2 : 1);  // grey or colour
  file.append(2 + 2 + 54, '\0');        // screen size, filler
  for (unsigned row = 0; row < kHeight; ++row) {
    for (unsigned plane = 0; plane < planes; ++plane) {
      for (unsigned x = 0; x < plane_bytes; ++x) {
        const std::uint8_t value = x < kWidth ? top_down(x * planes + plane, row) : 0;
        if ((value & 0xC0) == 0xC0) file += '\xC1';
        file += char(value);
      }
    }
  }
  if (planes == 1) file += '\x0C' + iff_grey_colour_map();
  return file;
}

// Macintosh PICT version 2: an empty 512-byte header, the picture's size and frame, the version
// and version 2 header opcodes, a clip region, the pixels, and the end opcode, each opcode
// word-aligned. The pixels are a PackBitsRect (0x98) of 8-bit indices with its colour table, or
// a DirectBitsRect (0x9A) of 32-bit pixels with each row's red, green and blue planes packed.
void put_rect(std::string& bytes) {
  for (unsigned value : {0u, 0u, kHeight, kWidth}) put_be16(bytes, value);
}
void put_pixel_map(std::string& bytes, unsigned pack_type, unsigned pixel_type, unsigned pixel_size,
                   unsigned components) {
  put_be16(bytes, 0);  // version
  put_be16(bytes, pack_type);
  put_be32(bytes, 0);  // packed size
  put_be32(bytes, 0x00480000);
  put_be32(bytes, 0x00480000);  // 72 dpi
  put_be16(bytes, pixel_type);
  put_be16(bytes, pixel_size);
  put_be16(bytes, components);
  put_be16(bytes, 8);
  bytes.append(3 * 4, '\0');  // plane offset, colour table handle, reserved
}
std::string pict_file(unsigned bits_per_pixel) {
  std::string file(512, '\0');
  put_be16(file, 0);  // the picture's size, set at the end
  put_rect(file);
  put_be32(file, 0x001102FF);  // version 2
  put_be16(file, 0x0C00);      // extended version 2 header
  put_be32(file, 0xFFFE0000);
  put_be32(file, 0x00480000);
  put_be32(file, 0x00480000);
  put_rect(file);
  put_be32(file, 0);
  put_be16(file, 0x0001);  // clip region: the frame
  put_be16(file, 10);
  put_rect(file);
  if (bits_per_pixel == 8) {
    const unsigned row_bytes = (kWidth + 1) / 2 * 2;
    put_be16(file, 0x0098);
    put_be16(file, 0x8000 | row_bytes);
    put_rect(file);
    put_pixel_map(file, 0, 0, 8, 1);
    put_be32(file, 0);  // colour table: seed, flags, entries less one, entries
    put_be16(file, 0);
    put_be16(file, 255);
    for (unsigned i = 0; i < 256; ++i) {
      for (int part = 0; part < 4; ++part) put_be16(file, part == 0 ? i : i * 257);
    }
    put_rect(file);  // source, destination, transfer mode
    put_rect(file);
    put_be16(file, 0);
    for (unsigned row = 0; row < kHeight; ++row) {
      const std::string packed =
          pack_bits(top_down_row(row, 1) + std::string(row_bytes - kWidth, '\0'));
      file += char(packed.size()) + packed;
    }
  } else {
    put_be16(file, 0x009A);
    put_be32(file, 0x000000FF);
    put_be16(file, 0x8000 | kWidth * 4);
    put_rect(file);
    put_pixel_map(file, 4, 16, 32, 3);
    put_rect(file);  // source, destination, transfer mode
    put_rect(file);
    put_be16(file, 0);
    for (unsigned row = 0; row < kHeight; ++row) {
      const std::string packed = pack_bits(top_down_row(row, 3));
      file += char(packed.size()) + packed;
    }
  }
  if (file.size() % 2 != 0) file += '\0';
  put_be16(file, 0x00FF);
  file[512] = char((file.size() - 512) >> 8);
  file[513] = char(file.size() - 512);
  return file;
}

// Photoshop document: a 26-byte big-endian header (signature, version, channels, size, depth,
// colour mode), empty colour mode data, resources and layers, then the merged picture: its
// compression (1: PackBits), each row's packed length, and the rows from the top, one channel
// after another. The library's own writer gives 8-bit pictures a colour table of the wrong length,
// which its reader refuses, and leaks memory on colour ones.
std::string psd_file(unsigned channels) {
  std::string file = "8BPS";
  put_be16(file, 1);
  file.append(6, '\0');
  put_be16(file, channels);
  put_be32(file, kHeight);
  put_be32(file, kWidth);
  put_be16(file, 8);
  put_be16(file, channels == 1 ? 1 : 3);  // greyscale or RGB
  file.append(3 * 4, '\0');
  put_be16(file, 1);
  std::string rows;
  for (unsigned channel = 0; channel < channels; ++channel) {
    for (unsigned row = 0; row < kHeight; ++row) {
      std::string samples;
      for (unsigned x = 0; x < kWidth; ++x) samples += char(top_down(x * channels + channel, row));
      const std::string packed = pack_bits(samples);
      put_be16(file, packed.size());
      rows += packed;
    }
  }
  return file + rows;
}

// Sun raster: 8-bit pictures without a colour map are grey; a grey colour map of `map_entries`
// entries comes before the data when not 0. Run-length encoded when `run_length`.
std::string ras_file(unsigned depth, bool run_length, unsigned map_entries = 0) {
  return crafted_sun_raster(crafted_seed_picture(depth / 8), run_length, map_entries);
}

// SGI image: a 512-byte big-endian header (magic 474, storage, bytes per sample, dimensions,
// size, channels, sample range, name, colour map kind), then each channel's rows from the
// bottom. Run-length storage puts tables of every row's offset and length first, and encodes
// each row as packets (high bit set: that many literal bytes; clear: a run of the next byte)
// ended by a 0.
std::string sgi_file(unsigned channels, bool run_length) {
  std::string file;
  put_be16(file, 474);
  file += char(run_length ? 1 : 0);
  file += char(1);
  for (unsigned value : {channels == 1 ? 2u : 3u, kWidth, kHeight, channels}) put_be16(file, value);
  put_be32(file, 0);
  put_be32(file, 255);
  file.append(4, '\0');
  file += "seed";
  file.append(80 - 4, '\0');
  put_be32(file, 0);  // plain samples, no colour map
  file.append(404, '\0');
  std::string rows, offsets, lengths;
  const std::uint32_t first_row = 512 + 2 * 4 * kHeight * channels;
  for (unsigned channel = 0; channel < channels; ++channel) {
    for (unsigned y = 0; y < kHeight; ++y) {
      std::string row;
      for (unsigned x = 0; x < kWidth; ++x) row += char(seed_byte(x * channels + channel, y));
      if (run_length) row = char(0x80 | kWidth) + row + '\0';
      put_be32(offsets, first_row + rows.size());
      put_be32(lengths, row.size());
      rows += row;
    }
  }
  return run_length ? file + offsets + lengths + rows : file + rows;
}

// X bitmap: C source that defines the width and the height and initialises the bits, eight
// pixels a byte with the leftmost in the lowest bit, each row padded to whole bytes.
std::string xbm_file() {
  std::string file = "#define seed_width " + std::to_string(kWidth) + "\n#define seed_height " +
                     std::to_string(kHeight) + "\nstatic unsigned char seed_bits[] = {\n";
  const unsigned row_bytes = (kWidth + 7) / 8;
  for (unsigned row = 0; row < kHeight; ++row) {
    file += "  ";
    for (unsigned x = 0; x < row_bytes; ++x) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", top_down(x, row));
      file += hex;
      file += row + 1 == kHeight && x + 1 == row_bytes ? "};\n" : ", ";
    }
    file += '\n';
  }
  return file;
}

// A Nokia camera raw: "NOKIARAW", then at offset 300 the little-endian data offset, data size,
// width and height, and the 8-bit Bayer samples from the data offset on. The raw decoder makes
// 16-bit colour of it; it takes nothing smaller than 22 x 22.
std::string nokia_raw_file() {
  const unsigned width = 24, height = 22, data_offset = 320;
  std::string file = "NOKIARAW";
  file.resize(300, '\0');
  put_le32(file, data_offset);
  put_le32(file, width * height);
  put_le16(file, width);
  put_le16(file, height);
  file.resize(data_offset, '\0');
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) file += char(seed_byte(x, y));
  }
  return file;
}

// Bits written from the most significant down, as JPEG XR code streams hold them.
struct BitWriter {
  std::string bytes;
  unsigned used = 8;  // bits taken in the last byte
  void put(std::uint32_t value, unsigned count) {
    for (unsigned bit = count; bit-- > 0;) {
      if (used == 8) bytes += '\0', used = 0;
      if (value >> bit & 1) bytes.back() |= char(0x80 >> used);
      ++used;
    }
  }
};

// JPEG XR: a TIFF-like container ("II", 0xBC, version 1) whose directory gives the pixel format
// (8-bit grey, by its GUID), the size, and where the code stream lies. The code stream: "WMPHOTO",
// the image header (codec version 1, no tiles, spatial order, no overlap, 16-bit size fields,
// grey 8-bit, width and height less one), the plane header (grey, DC only, one uniform
// quantiser), an empty index (a 16-bit 0), the tile's packet start code, and the macroblocks, one
// per 16 x 16 pixels, each with a zero DC: a flat mid-grey picture, as jxrlib's own decoder reads
// it. FreeImage as Debian builds it reads no JPEG XR file at all (nor writes one): its table of
// pixel formats does not match what jxrlib hands it.
std::string jxr_file() {
  const unsigned side = 32, macroblocks = (side / 16) * (side / 16);
  BitWriter stream;
  for (char c : std::string("WMPHOTO\0", 8)) stream.put(std::uint8_t(c), 8);
  stream.put(0x10, 8);  // codec version 1.0
  stream.put(0x00, 8);  // no tiles, spatial order, no orientation, no index table, no overlap
  stream.put(0xC0, 8);  // 16-bit size fields, nothing else
  stream.put(0x01, 8);  // grey, 8 bits
  stream.put(side - 1, 16);
  stream.put(side - 1, 16);
  stream.put(0x02, 8);  // plane: grey, DC only
  stream.put(1, 1);     // one uniform DC quantiser, step index 1
  stream.put(1, 8);
  stream.put(0, 7);          // padding to the byte
  stream.put(0, 16);         // empty index
  stream.put(0x000001, 24);  // the tile's packet start code
  stream.put(0, 8);          // tile 0, spatial packet
  // Each macroblock: DC not significant, then as many zero bits as the adaptive model asks for,
  // 8 at first and one fewer after each such macroblock.
  for (unsigned block = 0; block < macroblocks; ++block)
    stream.put(0, 1 + (block < 8 ? 8 - block : 0));
  stream.put(0, 32);

  const unsigned entries = 5, guid_at = 8 + 2 + 12 * entries + 4, stream_at = guid_at + 16;
  std::string file = "II\xBC\x01";
  put_le32(file, 8);
  put_le16(file, entries);
  const std::uint32_t directory[entries][4] = {
      {0xBC01, 1, 16, guid_at},   // pixel format
      {0xBC80, 4, 1, side},       // width
      {0xBC81, 4, 1, side},       // height
      {0xBCC0, 4, 1, stream_at},  // where the code stream starts
      {0xBCC1, 4, 1, std::uint32_t(stream.bytes.size())},
  };
  for (const auto& entry : directory) {
    put_le16(file, entry[0]);
    put_le16(file, entry[1]);
    put_le32(file, entry[2]);
    put_le32(file, entry[3]);
  }
  put_le32(file, 0);  // no further directory
  put_le32(file, 0x6FDDC324);
  put_le16(file, 0x4E03);
  put_le16(file, 0x4BFE);
  file += "\xB1\x85\x3D\x77\x76\x8D\xC9\x08";  // 8-bit grey
  return file + stream.bytes;
}

struct SavedSeed {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int flags, bits_per_pixel;
  FREE_IMAGE_TYPE type;
  unsigned square = 0;  // a square picture of this side, for formats that take no smaller one
};

const SavedSeed kSavedSeeds[] = {
    {"grey.png", FIF_PNG, 0, 8, FIT_BITMAP},
    {"grey.bmp", FIF_BMP, 0, 8, FIT_BITMAP},
    {"grey-rle.bmp", FIF_BMP, BMP_SAVE_RLE, 8, FIT_BITMAP},  // read through a view
    {"grey-lzw.tif", FIF_TIFF, TIFF_LZW, 8, FIT_BITMAP},
    {"grey-deflate.tif", FIF_TIFF, TIFF_ADOBE_DEFLATE, 8, FIT_BITMAP},
    {"grey-packbits.tif", FIF_TIFF, TIFF_PACKBITS, 8, FIT_BITMAP},
    {"grey-none.tif", FIF_TIFF, TIFF_NONE, 8, FIT_BITMAP},
    {"grey-jpeg.tif", FIF_TIFF, TIFF_JPEG, 8, FIT_BITMAP},
    {"grey.pgm", FIF_PGMRAW, 0, 8, FIT_BITMAP},
    {"grey-text.pgm", FIF_PGM, PNM_SAVE_ASCII, 8, FIT_BITMAP},
    {"grey.jpg", FIF_JPEG, 0, 8, FIT_BITMAP},
    {"grey-progressive.jpg", FIF_JPEG, JPEG_PROGRESSIVE, 8, FIT_BITMAP},
    {"grey.gif", FIF_GIF, 0, 8, FIT_BITMAP},
    {"grey.tga", FIF_TARGA, 0, 8, FIT_BITMAP},
    {"grey-rle.tga", FIF_TARGA, TARGA_SAVE_RLE, 8, FIT_BITMAP},
    {"grey.xpm", FIF_XPM, 0, 8, FIT_BITMAP},
    {"colour.png", FIF_PNG, 0, 24, FIT_BITMAP},
    {"colour.jpg", FIF_JPEG, 0, 24, FIT_BITMAP},
    {"one-bit.bmp", FIF_BMP, 0, 1, FIT_BITMAP},
    {"four-bit.bmp", FIF_BMP, 0, 4, FIT_BITMAP},
    {"grey16.png", FIF_PNG, 0, 16, FIT_UINT16},
    {"grey16.tif", FIF_TIFF, 0, 16, FIT_UINT16},
    {"grey.ico", FIF_ICO, 0, 8, FIT_BITMAP, 32},
    {"colour.ico", FIF_ICO, 0, 24, FIT_BITMAP, 32},
    {"grey.jng", FIF_JNG, 0, 8, FIT_BITMAP},
    {"colour.jng", FIF_JNG, 0, 24, FIT_BITMAP},
    {"one-bit.pbm", FIF_PBMRAW, 0, 1, FIT_BITMAP},
    {"one-bit-text.pbm", FIF_PBM, PNM_SAVE_ASCII, 1, FIT_BITMAP},
    {"grey16.pgm", FIF_PGMRAW, 0, 16, FIT_UINT16},
    {"colour.ppm", FIF_PPMRAW, 0, 24, FIT_BITMAP},
    {"colour-text.ppm", FIF_PPM, PNM_SAVE_ASCII, 24, FIT_BITMAP},
    {"colour.tga", FIF_TARGA, 0, 24, FIT_BITMAP},
    {"colour.tif", FIF_TIFF, 0, 24, FIT_BITMAP},
    {"one-bit.wbmp", FIF_WBMP, 0, 1, FIT_BITMAP},
    {"colour.xpm", FIF_XPM, 0, 24, FIT_BITMAP, 32},  // read back as colour past 256 colours
    {"one-bit.gif", FIF_GIF, 0, 1, FIT_BITMAP},
    {"colour.hdr", FIF_HDR, 0, 96, FIT_RGBF},
    {"float.exr", FIF_EXR, 0, 32, FIT_FLOAT},
    {"colour.exr", FIF_EXR, 0, 96, FIT_RGBF},
    {"grey.j2k", FIF_J2K, 1, 8, FIT_BITMAP, 32},  // rate 1: lossless
    {"colour.j2k", FIF_J2K, 0, 24, FIT_BITMAP, 32},
    {"grey.jp2", FIF_JP2, 1, 8, FIT_BITMAP, 32},
    {"colour.jp2", FIF_JP2, 0, 24, FIT_BITMAP, 32},
    {"float.pfm", FIF_PFM, 0, 32, FIT_FLOAT},
    {"colour.pfm", FIF_PFM, 0, 96, FIT_RGBF},
    {"colour.webp", FIF_WEBP, 0, 24, FIT_BITMAP},
};

struct BuiltSeed {
  const char* name;
  std::string (*bytes)();
};

const BuiltSeed kBuiltSeeds[] = {
    {"grey-rle-eob.bmp", bmp_run_length_ending_with_the_bitmap},
    {"grey-v5.bmp", bmp_with_version_5_header},                        // read through a view
    {"grey-256-colours.ras", [] { return ras_file(8, false, 256); }},  // read through a view
    {"grey-tiled.tif", tiled_tiff_without_samples_per_pixel},          // read through a view
    {"grey.cut", cut_file},
    {"eight-bit.dds", [] { return dds_file(8); }},
    {"colour.dds", [] { return dds_file(24); }},
    {"grey.iff", [] { return ilbm_file(8); }},
    {"colour.iff", [] { return ilbm_file(24); }},
    {"grey.lbm", lbm_file},
    {"four-bit.koa", koala_file},
    {"grey.mng", [] { return mng_file(encoded_picture(FIF_PNG, 0, 8)); }},
    {"colour.mng", [] { return mng_file(encoded_picture(FIF_PNG, 0, 24)); }},
    {"colour.pcd", pcd_file},
    {"grey.psd", [] { return psd_file(1); }},
    {"colour.psd", [] { return psd_file(3); }},
    {"grey.pcx", [] { return pcx_file(1); }},
    {"colour.pcx", [] { return pcx_file(3); }},
    {"grey.pct", [] { return pict_file(8); }},
    {"colour.pct", [] { return pict_file(32); }},
    {"grey.ras", [] { return ras_file(8, false); }},
    {"grey-rle.ras", [] { return ras_file(8, true); }},
    {"colour.ras", [] { return ras_file(24, false); }},
    {"grey.sgi", [] { return sgi_file(1, false); }},
    {"grey-rle.sgi", [] { return sgi_file(1, true); }},
    {"colour.rgb", [] { return sgi_file(3, false); }},
    {"one-bit.xbm", xbm_file},
    {"colour.raw", nokia_raw_file},
    {"grey.jxr", jxr_file},
};

// The library's own reasons for a failed save.
void print_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fprintf(stderr, "%s: %s\n", name != nullptr ? name : "FreeImage", message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: make_fuzz_seeds <folder>\n", stderr);
    return 2;
  }
  FreeImage_SetOutputMessage(print_library_message);
  const std::string folder = argv[1];
  int failures = 0;
  for (const SavedSeed& seed : kSavedSeeds) {
    FIBITMAP* bitmap = seed.square == 0
                           ? picture(seed.bits_per_pixel, seed.type)
                           : picture(seed.bits_per_pixel, seed.type, seed.square, seed.square);
    const std::string path = folder + "/" + seed.name;
    if (bitmap == nullptr || !FreeImage_Save(seed.format, bitmap, path.c_str(), seed.flags)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      ++failures;
    }
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
  }
  for (const BuiltSeed& seed : kBuiltSeeds) {
    const std::string path = folder + "/" + seed.name, bytes = seed.bytes();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && !bytes.empty() &&
                         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file == nullptr || std::fclose(file) != 0 || !written) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
