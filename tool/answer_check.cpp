// A host's answer judged here: the image's shape read in a confined child of this machine, the
// result read through libtiff from memory, the line matched with the tool's own lines.
#include "tool/answer_check.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "binarisation/binarisation.h"
#include "tool/decode_context.h"
#include "tool/loader.h"
#include "tool/sandbox.h"

namespace {

// The confined child's work: the image loaded as far as its size and kind (pixels left out where
// the library allows it), then an empty output of that size and resolution handed over.
std::optional<int> shape_into_output(const char* path, std::FILE* input,
                                     const DecodeContext& context) {
  FIBITMAP* source = load_image_from_stream(path, input, FIF_LOAD_NOPIXELS, context);
  if (source == nullptr) return std::nullopt;
  std::optional<int> shaped;
  if (!is_8bit_standard_bitmap(source)) {
    std::printf("%s\n", "Unsupported color mode.");
  } else if (FIBITMAP* output =
                 context.make_output != nullptr
                     ? context.make_output(context.output_room, FreeImage_GetWidth(source),
                                           FreeImage_GetHeight(source))
                     : nullptr) {
    FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
    shaped = -1;
  } else {
    print_no_output_memory_line();
  }
  FreeImage_Unload(source);
  return shaped;
}

// A TIFF file in memory, for libtiff's client procedures.
struct MemoryFile {
  const std::string* bytes;
  toff_t at = 0;
};

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& file = *static_cast<MemoryFile*>(handle);
  if (size < 0 || file.at >= file.bytes->size()) return 0;
  const tmsize_t left = tmsize_t(file.bytes->size() - file.at);
  const tmsize_t taken = size < left ? size : left;
  std::memcpy(buffer, file.bytes->data() + file.at, std::size_t(taken));
  file.at += toff_t(taken);
  return taken;
}
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  MemoryFile& file = *static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.at : file.bytes->size();
  file.at = base + offset;
  return file.at;
}
int close_nothing(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes->size(); }
int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

// Whether a TIFF resolution `given` (dots an inch) stands for `dots_per_meter`, as the library
// writes it: rounded to whole dots an inch.
bool same_resolution(float given, unsigned dots_per_meter) {
  return std::fabs(double(given) - double(dots_per_meter) * 0.0254) <= 0.5 + 1e-3;
}

std::string tiff_problem(TIFF* tiff, const ImageShape& shape) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0, unit = 0;
  float x_resolution = 0, y_resolution = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (width != shape.width || height != shape.height) {
    return "a result of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels for an image of " + std::to_string(shape.width) + " x " +
           std::to_string(shape.height);
  }
  if (bits != 1 || samples != 1 || !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) ||
      (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE) ||
      TIFFIsTiled(tiff)) {
    return "a result that is not a 1-bit black-and-white TIFF";
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (!TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution) ||
      !TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution) || unit != RESUNIT_INCH ||
      !same_resolution(x_resolution, shape.dots_per_meter_x) ||
      !same_resolution(y_resolution, shape.dots_per_meter_y)) {
    return "a result whose resolution is not the image's";
  }
  const tmsize_t strip_size = TIFFStripSize(tiff);
  if (strip_size <= 0) return "a result whose strips do not add up";
  const std::size_t strip_bytes = std::size_t(strip_size);
  std::vector<unsigned char> strip(strip_bytes);
  for (tstrip_t at = 0; at < TIFFNumberOfStrips(tiff); ++at) {
    if (TIFFReadEncodedStrip(tiff, at, strip.data(), strip_size) < 0)
      return "a result whose pixels do not decode";
  }
  if (TIFFReadDirectory(tiff) != 0) return "a result of more than one page";
  return std::string();
}

}  // namespace

bool read_image_shape(const std::string& name, ImageShape& shape) {
  ConfinedResult result;
  if (!run_confined(name.c_str(), shape_into_output, result)) return false;
  shape.width = FreeImage_GetWidth(result.image);
  shape.height = FreeImage_GetHeight(result.image);
  shape.dots_per_meter_x = FreeImage_GetDotsPerMeterX(result.image);
  shape.dots_per_meter_y = FreeImage_GetDotsPerMeterY(result.image);
  release_confined_result(result);
  return true;
}

std::uint64_t most_result_bytes(const ImageShape& shape) {
  const std::uint64_t row = (std::uint64_t(shape.width) + 7) / 8 * 8 + 16;
  return row * shape.height + (std::uint64_t(1) << 20);
}

std::string result_problem(const std::string& result, const ImageShape& shape) {
  const TIFFErrorHandler error_handler = TIFFSetErrorHandler(nullptr);
  const TIFFErrorHandler warning_handler = TIFFSetWarningHandler(nullptr);
  MemoryFile file{&result};
  TIFF* tiff = TIFFClientOpen("result", "rm", &file, read_memory, write_nothing, seek_memory,
                              close_nothing, memory_size, map_nothing, unmap_nothing);
  const std::string problem = tiff != nullptr ? tiff_problem(tiff, shape) : "a result that is not a TIFF";
  if (tiff != nullptr) TIFFClose(tiff);
  TIFFSetErrorHandler(error_handler);
  TIFFSetWarningHandler(warning_handler);
  return problem;
}

bool is_tool_line(const std::string& line, const std::string& name, bool saved) {
  if (saved) {
    for (int threshold = -1; threshold <= 254; ++threshold) {
      if (line == "threshold=" + std::to_string(threshold)) return true;
    }
    return false;
  }
  // An image whose shape was read here was identified and passed the gate: only what the full
  // decode finds, or the memory it needs, can still refuse it.
  return line == "File \"" + name + "\" not found." ||
         line == "Image \"" + name + "\" is too large for this machine's memory." ||
         line == kNoOutputMemoryLine;
}
