// One image of a folder run as the tool runs it (decode_image and save_image_result,
// tool/image_run.h), with what the tool prints for it captured to make the image's line. The
// jobs (tool/folder_jobs.h) and the hosts' side (tool/folder_serve.h) call it.
#ifndef BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H
#define BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H

#include <string>

#include "tool/sandbox.h"
#include "tool/saver.h"

// Standard output from now on collects, in a file in memory, what is printed for an image: the
// decoding child's lines and this process's, in the order printed. False when it cannot.
bool capture_standard_output();

// A capture of its own: a file in memory for print_into, its descriptor returned (-1 when none
// can be made).
int open_capture();

// Standard output from now on goes into the capture `capture_fd` (open_capture, or a copy of the
// descriptor that capture_standard_output put in place), after what was printed before has gone
// where it was going. False when it cannot.
bool print_into(int capture_fd);

// What has been printed on the captured standard output since the last call, which empties it.
std::string take_printed();

// The line the tool prints that a run's printed text `printed` for the image `name` stands for:
// the last "threshold=" line when the result was saved (`saved`), the last line otherwise, a
// newline of the name quoted in it ("File \"<name>\" not found.") kept inside the line.
std::string tool_line_of(const std::string& printed, bool saved, const std::string& name);

// Thresholds the image `name` as the tool does, in the folder open as `input_fd` (the current
// folder from then on), and saves its result as "<name>.tif" in the one open as `output_fd`, left
// in its temporary file in `pending` (save_tiff_safely), with standard output captured. True once
// saved so; `tool_line` is the line the tool printed for it (tool_line_of). A result whose name
// is longer than a file's name can be gets the saver's line at once, the image not read.
bool threshold_one(int input_fd, int output_fd, const std::string& name, PendingSaves& pending,
                   std::string& tool_line);

// threshold_one in three steps, so that a job can save one image while the next one's child
// decodes. start_image refuses a result whose name is too long, with the saver's line in
// `tool_line`, and starts the child for the image `name` in the folder open as `input_fd` (the
// current folder from then on): true once it runs; false with the image's line in `tool_line`
// otherwise. finish_image, once for each start that returned true, waits for that child: true
// with the image's result and what was printed for it in `decoded`; false with its line in
// `tool_line`. save_decoded saves the result of `decoded` as threshold_one does and releases it,
// with the image's line in `tool_line` either way. What each step prints goes to standard output,
// and what was printed there is taken (take_printed) by finish_image and save_decoded.
struct DecodedImage {
  std::string name;
  ConfinedResult result;
  std::string printed;  // what was printed for the image up to its save
};
bool start_image(int input_fd, const std::string& name, StartedChild& child,
                 std::string& tool_line);
bool finish_image(StartedChild& child, const std::string& name, DecodedImage& decoded,
                  std::string& tool_line);
bool save_decoded(int output_fd, DecodedImage& decoded, PendingSaves& pending,
                  std::string& tool_line);

#endif  // BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H
