// Writers of the crafted files that the fuzz seeds and the tests share.
#include "crafted_files.h"

#include <vector>

namespace {

// Writes `value` into the `size` bytes of `bytes` at `at`, in the byte order `little`.
void put(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value, bool little) {
  // The shift takes the lowest byte first, so 0x0102 in two bytes becomes 02 01 when little and 01
  // 02 otherwise. Bits above `size` bytes are dropped, and `bytes` must already reach `at + size`
  // because nothing here grows it.
  for (std::size_t i = 0; i < size; ++i)
    bytes[at + (little ? i : size - 1 - i)] = char(value >> (8 * i));
}
void put_le(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  put(bytes, at, size, value, true);
}
void put_be(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  put(bytes, at, size, value, false);
}

// Row `y` (from the top) of `picture`.
std::string row_of(const CraftedPicture& picture, unsigned y) {
  // Rows are packed without padding, top row first; any padding a format needs is added by its
  // writer.
  const std::size_t bytes = std::size_t(picture.width) * picture.bytes_per_pixel;
  return picture.rows.substr(std::size_t(y) * bytes, bytes);
}

// 8-bit BMP run-length codes of one row: runs of 3 or more equal bytes as runs, the rest as
// literal stretches (padded to an even count) or, below 3 bytes, as runs of 1 and 2.
std::string bmp_run_length_row(const std::string& row) {
  std::string codes;
  std::size_t at = 0;
  while (at < row.size()) {
    // A run stops at 255 because its count is one byte: 300 equal bytes give runs of 255 and 45.
    std::size_t run = 1;
    while (at + run < row.size() && run < 255 && row[at + run] == row[at]) ++run;
    if (run >= 3) {
      codes += {char(run), row[at]};
      at += run;
      continue;
    }
    // Fewer than three equal bytes start here, so the loop takes at least one byte and the outer
    // loop always advances. For example, 5 5 5 7 8 9 becomes 03 05, then 00 03 07 08 09 00.
    std::size_t literal = 0;  // up to the next run of 3
    while (at + literal < row.size() && literal < 255 &&
           !(at + literal + 2 < row.size() && row[at + literal] == row[at + literal + 1] &&
             row[at + literal] == row[at + literal + 2])) {
      ++literal;
    }
    // After a zero byte, the counts 0, 1 and 2 mean end of line, end of bitmap and a position
    // jump, so a stretch this short cannot be written as a literal.
    if (literal < 3) {
      for (std::size_t i = 0; i < literal; ++i) codes += {'\x01', row[at + i]};
    } else {
      codes += {'\0', char(literal)};
      codes += row.substr(at, literal);
      if (literal % 2 != 0) codes += '\0';
    }
    at += literal;
  }
  return codes;
}

}  // namespace

std::string crafted_bmp(const CraftedPicture& picture, const BmpForm& form) {
  std::string pixels;
  // A positive BMP height means that the bottom row is stored first. Testing before the decrement
  // lets the unsigned counter stop after row 0.
  for (unsigned y = picture.height; y-- > 0;) {
    const std::string row = row_of(picture, y);
    if (form.run_length) {
      // The explicit length 2 is needed: without it the string would end at its first zero byte
      // and the end-of-line code would be lost.
      pixels += bmp_run_length_row(row) + std::string("\0\0", 2);
    } else {
      // Rows are padded to a multiple of four bytes: 5 bytes get 3 more, and the outer modulo
      // keeps 8 bytes at 8.
      pixels += row + std::string((4 - row.size() % 4) % 4, '\0');
    }
  }
  if (form.run_length) pixels += std::string("\0\1", 2);
  std::string palette;
  for (unsigned i = 0; i < 256; ++i) palette += {char(i), char(i), char(i), '\0'};
  const std::uint32_t info_size = form.info_size;
  // With a 40-byte info header this is 14 + 40 + 1024 = 1078.
  const std::uint32_t pixels_at = 14 + info_size + std::uint32_t(palette.size());
  // `info_size` must be at least 40, since the fields written unconditionally below end at byte
  // 54.
  std::string header(14 + info_size, '\0');
  header[0] = 'B', header[1] = 'M';
  put_le(header, 2, 4, pixels_at + pixels.size() + form.profile.size());
  put_le(header, 10, 4, pixels_at);
  put_le(header, 14, 4, info_size);
  put_le(header, 18, 4, picture.width), put_le(header, 22, 4, picture.height);
  put_le(header, 26, 2, 1), put_le(header, 28, 2, 8);
  put_le(header, 30, 4, form.run_length ? 1 : 0);
  put_le(header, 34, 4, form.states_data_size ? pixels.size() : 0);
  put_le(header, 38, 4, 2835), put_le(header, 42, 4, 2835);  // 72 dpi
  put_le(header, 46, 4, 256), put_le(header, 50, 4, 256);
  if (info_size >= 108 && form.colour_fields) {
    put_le(header, 54, 4, 0x00FF0000), put_le(header, 58, 4, 0x0000FF00);
    put_le(header, 62, 4, 0x000000FF), put_le(header, 66, 4, 0xFF000000);
    put_le(header, 70, 4, form.profile.empty() ? 0x73524742 : 0x4D424544);  // 'sRGB', 'MBED'
  }
  if (info_size >= 124 && form.colour_fields) put_le(header, 14 + 108, 4, 4);  // perceptual
  // This depends on the profile alone, so without `colour_fields` the profile is still located
  // while the colour space field stays zero.
  if (info_size >= 124 && !form.profile.empty()) {
    // The profile's offset counts from the info header.
    put_le(header, 14 + 112, 4, pixels_at - 14 + pixels.size());
    put_le(header, 14 + 116, 4, form.profile.size());
  }
  return header + palette + pixels + form.profile;
}

std::string crafted_sun_raster(const CraftedPicture& picture, bool encoded, unsigned map_entries) {
  std::string rows;
  for (unsigned y = 0; y < picture.height; ++y) {
    rows += row_of(picture, y);
    // Each row is padded to an even length before any encoding, so the padding bytes take part in
    // the runs.
    if (std::size_t(picture.width) * picture.bytes_per_pixel % 2 != 0) rows += '\0';
  }
  std::string data;
  if (!encoded) {
    data = rows;
  } else {
    // Runs are sought over all rows joined together, so one may cross a row boundary.
    for (std::size_t at = 0; at < rows.size();) {
      std::size_t run = 1;
      while (at + run < rows.size() && run < 256 && rows[at + run] == rows[at]) ++run;
      // 0x80 introduces a run, so even a single one needs the escape 80 00, and two become 80 01
      // 80. The stored count is one less than the length, which lets a run reach 256.
      if (run >= 3 || rows[at] == '\x80') {
        if (run == 1) {
          data += std::string("\x80\0", 2);
        } else {
          data += {'\x80', char(run - 1), rows[at]};
        }
        at += run;
      } else {
        data += rows[at++];
      }
    }
  }
  std::string map;
  // The map is stored by plane, each a complete ramp, not as interleaved triples.
  for (int plane = 0; plane < 3; ++plane) {
    for (unsigned i = 0; i < map_entries; ++i) map += char(i);
  }
  std::string header(32, '\0');
  put_be(header, 0, 4, 0x59A66A95);
  put_be(header, 4, 4, picture.width), put_be(header, 8, 4, picture.height);
  put_be(header, 12, 4, 8 * picture.bytes_per_pixel);
  // This is the length after encoding, so it can differ from that of the padded rows.
  put_be(header, 16, 4, data.size());
  put_be(header, 20, 4, encoded ? 2 : 1);
  put_be(header, 24, 4, map_entries != 0 ? 1 : 0);  // an RGB map, or none
  put_be(header, 28, 4, map.size());
  return header + map + data;
}

std::string crafted_tiled_tiff(const CraftedPicture& picture, const TiledTiffForm& form,
                               TiffLayout* layout) {
  const bool little = form.little_endian, big_tiff = form.big_tiff;
  const unsigned tile_width = form.tile_width, tile_height = form.tile_height;
  // Rounds up so that a partial tile counts: width 20 with tiles of 16 gives 35 / 16 = 2. Tile
  // sizes must not be zero.
  const unsigned across = (picture.width + tile_width - 1) / tile_width;
  const unsigned down = (picture.height + tile_height - 1) / tile_height;
  const unsigned tiles = across * down;
  const std::size_t header = big_tiff ? 16 : 8, count_bytes = big_tiff ? 8 : 2;
  const std::size_t entry_bytes = big_tiff ? 20 : 12, word = big_tiff ? 8 : 4;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint64_t value;
  };
  const std::uint16_t long_type = big_tiff ? 16 : 4;  // LONG8 in a BigTIFF
  // TIFF wants entries in ascending tag order, so the optional ones below are inserted at their
  // places.
  std::vector<Entry> entries = {{256, 3, 1, picture.width},
                                {257, 3, 1, picture.height},
                                {258, 3, 1, 8},
                                {259, 3, 1, 1},
                                {262, 3, 1, form.photometric}};
  const unsigned samples = picture.bytes_per_pixel;
  if (form.samples_per_pixel) entries.push_back({277, 3, 1, samples});
  if (form.planar_configuration) entries.push_back({284, 3, 1, 1});
  entries.push_back({322, 3, 1, tile_width});
  entries.push_back({323, 3, 1, tile_height});
  entries.push_back({324, long_type, tiles, 0});
  entries.push_back({325, long_type, tiles, 0});
  // These references are taken only after the last push_back, because growth of the vector would
  // invalidate them.
  Entry& offsets = entries[entries.size() - 2];
  Entry& counts = entries.back();
  // A single offset or count fits in the entry's own value field; with more tiles that field holds
  // the position of an array instead.
  const bool arrays_inline = tiles == 1;
  const std::size_t entries_at = header + count_bytes;
  // The extra word is the link to a next directory, left zero to end the chain. In a classic file
  // with nine entries and four tiles, the offsets start at 10 + 108 + 4 = 122, the counts at 138
  // and the tiles at 154.
  const std::size_t offsets_at = entries_at + entry_bytes * entries.size() + word;
  const std::size_t counts_at = offsets_at + (arrays_inline ? 0 : word * tiles);
  const std::size_t tiles_at = counts_at + (arrays_inline ? 0 : word * tiles);
  const std::size_t tile_bytes = std::size_t(tile_width) * tile_height * samples;
  if (arrays_inline) {
    offsets.value = tiles_at, counts.value = tile_bytes;
  } else {
    offsets.value = offsets_at, counts.value = counts_at;
  }
  // Sized to end exactly where the first tile belongs, since the pixels are appended later.
  std::string file(tiles_at, '\0');
  file[0] = file[1] = little ? 'I' : 'M';
  if (big_tiff) {
    put(file, 2, 2, 43, little), put(file, 4, 2, 8, little), put(file, 8, 8, header, little);
  } else {
    put(file, 2, 2, 42, little), put(file, 4, 4, header, little);
  }
  put(file, header, count_bytes, entries.size(), little);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = entries_at + entry_bytes * i;
    put(file, at, 2, entries[i].tag, little), put(file, at + 2, 2, entries[i].type, little);
    put(file, at + 4, word, entries[i].count, little);
    // A 16-bit value occupies the first two bytes of its field in either byte order, and the rest
    // stays zero.
    put(file, at + 4 + word, entries[i].type == 3 ? 2 : word, entries[i].value, little);
  }
  for (unsigned t = 0; t < tiles; ++t) {
    if (!arrays_inline) {
      put(file, offsets_at + word * t, word, tiles_at + t * tile_bytes, little);
      put(file, counts_at + word * t, word, tile_bytes, little);
    }
    for (unsigned y = 0; y < tile_height; ++y) {
      for (unsigned x = 0; x < tile_width; ++x) {
        // Tiles run left to right, then down: with two across and 16 by 16 tiles, tile 3 starts at
        // pixel (16, 16).
        const unsigned px = (t % across) * tile_width + x, py = (t / across) * tile_height + y;
        for (unsigned sample = 0; sample < samples; ++sample) {
          // Positions outside the picture are filled with zeros, so edge tiles keep the full
          // `tile_bytes` on which the offsets above rely.
          file += px < picture.width && py < picture.height
                      ? picture.rows[(std::size_t(py) * picture.width + px) * samples + sample]
                      : '\0';
        }
      }
    }
  }
  if (layout != nullptr) {
    *layout = {header,     count_bytes, entry_bytes, word, entries_at,
               offsets_at, counts_at,   tiles_at,    tiles};
  }
  return file;
}
