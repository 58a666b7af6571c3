// Limits on the full decode of one image, set once its declared size is known.
#ifndef BILEVELIZE_DECODE_LIMITS_H
#define BILEVELIZE_DECODE_LIMITS_H

#include <cstdint>

// Called by the loader right before the pixel decoder runs, with the image's declared `width` and
// `height` in pixels (both 0 when the format shows no size before decoding). Inside the decoding
// sandbox this caps the process's memory and CPU time to what an image of that size can need;
// elsewhere it does nothing.
void limit_decoding(std::uint64_t width, std::uint64_t height);

#endif  // BILEVELIZE_DECODE_LIMITS_H
