// What a host's answer must be before it counts: the image's shape read here, confined, and the
// result and line the host sent judged against it.
#ifndef BILEVELIZE_TOOL_ANSWER_CHECK_H
#define BILEVELIZE_TOOL_ANSWER_CHECK_H

#include <cstdint>
#include <string>

// The size and resolution of an image, as its result must have them.
struct ImageShape {
  unsigned width = 0, height = 0;
  unsigned dots_per_meter_x = 0, dots_per_meter_y = 0;
};

// Reads the size and resolution of the image `name` in the current folder in a confined child
// (run_confined), from its header where the library reads headers alone, else from a full decode:
// true with `shape` when the image would reach the threshold as an 8-bit bitmap. False when it
// would not, or when the child fails, after printing the tool's line for it on standard output.
bool read_image_shape(const std::string& name, ImageShape& shape);

// The most bytes that the tool's result for an image of `shape` can take: the CCITT Group 4 code
// of a 1-bit page never takes a byte a pixel, and the TIFF around it takes far less than the
// room left for it.
std::uint64_t most_result_bytes(const ImageShape& shape);

// Empty when `result` is a TIFF of one page, 1 bit a pixel, one sample, black and white, whose
// width, height and resolution are those of `shape` and whose every strip decodes; else what is
// wrong with it, in a few words. Reads it through libtiff, whose messages it keeps to itself.
std::string result_problem(const std::string& result, const ImageShape& shape);

// Whether `line` is one that the tool prints for the image `name`, whose shape read_image_shape
// read: its threshold's line when the result was saved (`saved`), else one of its lines for an
// image that it refuses after the gate (damage found in the full decode, or too little memory).
bool is_tool_line(const std::string& line, const std::string& name, bool saved);

#endif  // BILEVELIZE_TOOL_ANSWER_CHECK_H
