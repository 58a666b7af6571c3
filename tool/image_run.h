// One image from file to result, as the tool and the folder command both run it: the process set
// up once, then for each image the confined decode and the checked save. The tool's main
// (tool/main.cpp) calls these directly; the folder command calls them through threshold_one
// (tool/folder_image_run.h), which its jobs (tool/folder_jobs.h) and the hosts' side
// (tool/folder_serve.h) call for each image. decode_image calls start_confined and
// finish_confined (tool/sandbox.h), save_image_result calls save_tiff_safely (tool/saver.h).
#ifndef BILEVELIZE_IMAGE_RUN_H
#define BILEVELIZE_IMAGE_RUN_H

#include "tool/sandbox.h"
#include "tool/saver.h"

// Readies the process to run images: the library's messages go to the reporter, and SIGINT,
// SIGTERM and SIGHUP remove the decoding child and the temporary file before they end it
// (tool/interruption.h). Call once in main, right after take_over_from_caller
// (tool/caller_state.h), which makes a write past a file-size limit fail instead of killing the
// process.
void prepare_for_image_runs();

// Decodes, checks and thresholds the file at `path` in a confined child (run_confined), printing
// what the tool prints for it up to the save. True when `result` holds the 1-bit output, which
// save_image_result then saves and releases; false after the line that says why not.
bool decode_image(const char* path, ConfinedResult& result);

// decode_image in two halves (start_confined and finish_confined, tool/sandbox.h), so that the
// caller can work while the child decodes: start_decode starts the child, false after the line
// that says why not; finish_decode, called once for each start that returned true, returns and
// prints what decode_image returns and prints, except where the child left its source to this
// process (a child with a child heap, tool/child_heap.h): the threshold's line then waits for
// render_decoded.
bool start_decode(const char* path, StartedChild& child);
bool finish_decode(StartedChild& child, ConfinedResult& result);

// Renders the source that finish_decode took over (render_confined_source) and prints its
// threshold's line; true at once for a result that the child rendered. False after "Not enough
// memory for the output image.", the result then holding nothing to save.
bool render_decoded(ConfinedResult& result);

// Saves `result` as `output_name` in the current folder with the checked save (save_tiff_safely,
// with `pending` as given), rendering it first where render_decoded has not, and releases it. True
// once saved; false after "Could not save ..." (or render_decoded's line).
bool save_image_result(ConfinedResult& result, const char* output_name, PendingSaves* pending);

#endif  // BILEVELIZE_IMAGE_RUN_H
