// The confined half of a run. Decoding, the gate, the threshold and the rendering run in a child
// process that may use memory, read its already-open input, write standard output and exit, and
// nothing else: a decoder that a file subverts can open, stat or map no other file, start no
// program, reach no network and lift no limit, and one that crashes, loops, sleeps or runs away
// with memory ends only the child. decode_image (tool/image_run.h) calls start_confined and
// finish_confined; the child runs run_child (tool/child_start.h), which calls the work it is
// given, threshold_into_output (tool/decode_and_render.h), and the parent waits with
// wait_for_child (tool/child_wait.h).
#ifndef BILEVELIZE_SANDBOX_H
#define BILEVELIZE_SANDBOX_H

#include <FreeImage.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tool/child_start.h"
#include "tool/hand_over.h"
#include "tool/sanitizer_reports.h"

// The rows of an 8-bit source that a child left in the child heap (tool/child_heap.h), which the
// parent holds until render_confined_source has thresholded them.
struct HandedSource {
  const std::uint8_t* first_row = nullptr;  // nullptr: no source handed over
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::uint32_t dots_per_meter_x = 0, dots_per_meter_y = 0;
  const void* heap = nullptr;  // the child heap that holds them
};

// The 1-bit result of a confined run, handed over in memory shared with the child; or, where the
// child left its source in the child heap, that source, which render_confined_source makes into
// the 1-bit result here.
struct ConfinedResult {
  // Black-and-white palette, the source's resolution; wraps `shared`, or is this process's own
  // once render_confined_source made it. nullptr while `source` waits to be thresholded.
  FIBITMAP* image = nullptr;
  HandedSource source;
  int threshold = -1;         // the threshold it was rendered with, -1..254: its line is unprinted
  bool lines_lost = false;    // a line that the child printed could not be written
  // kGap* bits: the steps of its confinement that the child found failing. Set whenever a child
  // ran, whatever run_confined returns; a build with sanitizer reports also says so on standard
  // error. Told by the child, so a note only, never a check.
  std::uint32_t confinement_gaps = 0;
  // Whether the child was ended by its stop for a looping decoder (DecodeContext's
  // stop_looping_decoder), rather than by finishing, a signal or a limit. Set whenever a child ran.
  bool stopped_looping_decoder = false;
  void* shared = nullptr;  // the shared memory the child rendered into
  std::size_t shared_size = 0;
};

// Opens `path` (without blocking; anything but a regular file is not found) and runs `work` on it
// in a child process under the filter and the limits. Before any byte is parsed the child keeps
// only its input (on descriptor 3), standard input on /dev/null, standard output and its error
// channel; its environment is emptied, it cannot dump core, its hard CPU and address-space limits
// are set, and it gives up every capability. It dies with the parent. The parent waits with a
// deadline (twice the child's hard CPU limit, plus 2 s), kills a child past it, and keeps the
// first 256 KiB of its standard error, which it shows on its own only in a sanitizer build, and
// there only when it is a sanitizer's report about the project's code (sanitizer_report_is_own).
// True when the child completed its output and ended cleanly: `result` then holds it and its
// threshold (or, for a child with a child heap, the source it left there: see
// render_confined_source), whose line nothing has printed yet (the caller prints it, so that a
// child that dies after choosing it never leaves a threshold line behind), and the caller
// releases it with release_confined_result. False when the file cannot be opened or the child refused it (either way
// the line saying why has been printed), or when the child ended in any other way (a signal, the
// filter, a limit, the deadline, an unexpected exit, a hand-over block that does not add up): the
// file is then taken for damaged and this prints "File \"<path>\" not found.". Where the kernel
// refuses the filter, the child runs with everything else. The child noted for the signal handler
// (tool/interruption.h) is this one while it runs.
bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result);

// run_confined in two halves, so that the caller can work while the child runs: start_confined
// opens `path`, maps the shared memory and starts the child, filling in `child`; false after the
// line that says why not (the file cannot be opened, or there is no memory), when no child runs.
// finish_confined then waits for that child and takes over its output, with what run_confined
// returns and prints; call it exactly once for each start that returned true, before any other
// start. The caller may print between the two halves only where the child's lines do not go.
struct StartedChild {
  std::string path;
  pid_t pid = -1;  // -1: fork failed, and finish_confined reports the file as damaged
  int errors_fd = -1;
  void* shared = nullptr;
  std::size_t shared_size = 0;
  std::uint64_t file_size = 0;
};
bool start_confined(const char* path, ConfinedWork work, StartedChild& child);
bool finish_confined(StartedChild& child, ConfinedResult& result);

// Where finish_confined took over a source (result.source) rather than an output: chooses its
// threshold and renders it here into a new 1-bit bitmap (result.image, with result.threshold and
// the source's resolution), then gives the child heap back to be cleared. True once result.image
// is there (at once where the child rendered it); false after "Not enough memory for the output
// image." when the bitmap cannot be had, the source given back all the same. Prints nothing else:
// the threshold's line is the caller's. The bitmap is made in memory that this process keeps for
// it from one image to the next, where no other rendered result is held, and that no child
// inherits; otherwise it is the library's.
bool render_confined_source(ConfinedResult& result);

// Releases what run_confined handed over, a source not yet rendered included; safe on an empty
// result.
void release_confined_result(ConfinedResult& result);
#endif  // BILEVELIZE_SANDBOX_H
