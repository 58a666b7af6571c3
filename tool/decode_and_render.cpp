// The decoding half of a run: load, gate, threshold and render into the output the context gives.
// The confined child runs it on the user's file, the fuzz target on every input.
#include <cstdio>
#include <optional>

#include "binarisation/binarisation.h"
#include "tool/decode_and_render.h"
#include "tool/loader.h"

std::optional<int> threshold_into_output(const char* path, std::FILE* input,
                                         const DecodeContext& context) {
  FIBITMAP* source = load_image_from_stream(path, input, 0, context);
  if (source == nullptr) return std::nullopt;
  std::optional<int> threshold;
  if (!is_8bit_standard_bitmap(source)) {
    std::printf("%s\n", "Unsupported color mode.");
  } else if (context.keep_source != nullptr && context.keep_source(context.output_room, source)) {
    return kThresholdLeftToParent;
  } else if (FIBITMAP* output =
                 context.make_output != nullptr
                     ? context.make_output(context.output_room, FreeImage_GetWidth(source),
                                           FreeImage_GetHeight(source))
                     : nullptr) {
    threshold = draw_bilevel_image(source, output);
  } else {
    print_no_output_memory_line();
  }
  FreeImage_Unload(source);
  return threshold;
}
