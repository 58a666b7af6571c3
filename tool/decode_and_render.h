// The child's work: load, gate, threshold and render into the output it is given. The confined
// child (run_child, tool/child_start.h) calls it for the tool and the folder command alike, and
// the fuzz target calls it in process; it calls the loader (tool/loader.h).
#ifndef BILEVELIZE_TOOL_DECODE_AND_RENDER_H
#define BILEVELIZE_TOOL_DECODE_AND_RENDER_H

#include <cstdio>
#include <optional>

#include "tool/decode_context.h"

// What threshold_into_output returns for a source that it left to its parent to threshold: no
// threshold (those are -1..254).
constexpr int kThresholdLeftToParent = 255;

// The decoding half of a run, as the confined child does it: loads `input` (called `path` in
// messages) in `context`, checks that it is an 8-bit standard bitmap, and thresholds it into the
// bitmap from context.make_output. Returns the threshold (-1..254) once that bitmap is complete,
// without printing it: whoever accepts the result prints its line (print_threshold_line). Returns
// nothing after printing why not ("Unsupported color mode.", "Not enough memory for the output
// image.", or the loader's line). Where context.keep_source keeps the gated source, returns
// kThresholdLeftToParent instead, having drawn nothing.
std::optional<int> threshold_into_output(const char* path, std::FILE* input,
                                         const DecodeContext& context);

#endif  // BILEVELIZE_TOOL_DECODE_AND_RENDER_H
