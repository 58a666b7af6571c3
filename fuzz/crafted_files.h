// Writers of the crafted files that the fuzz seeds and the tests share: valid files in forms that
// the library refuses but the tool reads through a view (a BMP with a long info header or a
// run-length stream ending with an end-of-line, a Sun raster with a full colour map, a tiled TIFF
// without SamplesPerPixel), built byte by byte, one writer per format.
#ifndef BILEVELIZE_FUZZ_CRAFTED_FILES_H
#define BILEVELIZE_FUZZ_CRAFTED_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

// A picture to write: `rows` holds `height` rows from the top, each `width` x `bytes_per_pixel`
// bytes, unpadded.
struct CraftedPicture {
  unsigned width = 0;
  unsigned height = 0;
  unsigned bytes_per_pixel = 1;
  std::string rows;
};

// How a BMP is written. Its info header is `info_size` bytes: 40 (BMP3), 108 (V4) or 124 (V5).
struct BmpForm {
  std::uint32_t info_size = 40;
  // 8-bit run-length codes, every row ending with an end-of-line code, the last one too, then the
  // end-of-bitmap code, as GraphicsMagick and ImageMagick's BMP3 write it.
  bool run_length = false;
  // The colour masks, colour space and rendering intent of a V4 or V5 header, filled as
  // ImageMagick fills them whatever the depth; false leaves them zero.
  bool colour_fields = true;
  // The pixel data's size in the header; false leaves it 0, as FreeImage does uncompressed.
  bool states_data_size = true;
  // A colour profile embedded after the pixels, as ImageMagick does, in a V5 header; none when
  // empty.
  std::string profile;
};

// An 8-bit BMP of `picture` (1 byte a pixel) with a grey palette of 256 entries, at 72 dpi,
// rows from the bottom, each padded to 4 bytes unless run-length coded.
std::string crafted_bmp(const CraftedPicture& picture, const BmpForm& form);

// A Sun raster of `picture` at 8 bits a pixel per byte of `bytes_per_pixel`: a 32-byte
// big-endian header, a grey colour map of `map_entries` entries (planes of red, green and blue;
// none when 0), then the rows from the top, each padded to 16 bits. Byte-encoded when `encoded`,
// as netpbm's pnmtorast writes by default: 0x80, a count n, a value make n + 1 copies (for runs of
// 3 or more, at most 256), and 0x80 0x00 one 0x80.
std::string crafted_sun_raster(const CraftedPicture& picture, bool encoded, unsigned map_entries);

// Where a tiled TIFF's parts lie: its header, directory, tile arrays and tiles.
struct TiffLayout {
  std::size_t header_bytes, count_bytes, entry_bytes, word_bytes;  // word: an offset's bytes
  std::size_t entries_at, offsets_at, counts_at, tiles_at;
  unsigned tiles;
};

// How a tiled TIFF is written.
struct TiledTiffForm {
  bool little_endian = true;
  bool big_tiff = false;
  unsigned tile_width = 16, tile_height = 16;
  // A PlanarConfiguration entry (contiguous), as PIL writes; tiffcp keeps it.
  bool planar_configuration = true;
  // A SamplesPerPixel entry stating the picture's bytes a pixel; none, as PIL writes, when false.
  bool samples_per_pixel = false;
  // The PhotometricInterpretation entry's value: 1, black is zero.
  std::uint16_t photometric = 1;
};

// A tiled 8-bit grey TIFF of `picture` (1 byte a pixel) without a SamplesPerPixel entry, as PIL
// writes it and `tiffcp -t` keeps it (`tiffcp -8 -t` for a BigTIFF), uncompressed; with
// `form.samples_per_pixel`, one of as many 8-bit samples as the picture's bytes a pixel. Its
// directory comes after the header, its tile offsets and counts after the directory (in the
// entries themselves when there is one tile), then the tiles, each whole, the picture's pixels
// and zeros past its edges. `layout`, when not null, says where each part lies.
std::string crafted_tiled_tiff(const CraftedPicture& picture, const TiledTiffForm& form,
                               TiffLayout* layout = nullptr);

#endif  // BILEVELIZE_FUZZ_CRAFTED_FILES_H
