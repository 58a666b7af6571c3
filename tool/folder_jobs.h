// The folder command's jobs on this machine: processes that take the images of a folder one after
// another and report each one's line to the command.
#ifndef BILEVELIZE_TOOL_FOLDER_JOBS_H
#define BILEVELIZE_TOOL_FOLDER_JOBS_H

#include "tool/folder_images.h"

// Job counts beyond this are taken as this.
constexpr unsigned kMostJobs = 1024;

// Thresholds every image of `run` on this machine, `jobs` at a time: each job a process that
// takes image after image, runs it in the steps of threshold_one (start_image, finish_image and
// save_decoded, tool/folder_image_run.h), saving each image while the next one's child decodes,
// its result left in a temporary file; it puts its results in place with place_results
// (tool/folder_placing.h) in small groups. Prints one line per image: a refusal as soon as the image ends,
// a result once it is in place and on disk (the saver's line instead when that fails), and
// counts the failures in `run`.
void run_on_this_machine(FolderRun& run, unsigned jobs);

#endif  // BILEVELIZE_TOOL_FOLDER_JOBS_H
