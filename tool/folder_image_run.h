// One image of a folder run as the tool runs it (decode_image and save_image_result,
// tool/image_run.h), with what the tool prints for it captured to make the image's line. The
// jobs (tool/folder_jobs.h) and the hosts' side (tool/folder_serve.h) call it.
#ifndef BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H
#define BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H

#include <string>

#include "tool/saver.h"

// Standard output from now on collects, in a file in memory, what is printed for an image: the
// decoding child's lines and this process's, in the order printed. False when it cannot.
bool capture_standard_output();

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

#endif  // BILEVELIZE_TOOL_FOLDER_IMAGE_RUN_H
