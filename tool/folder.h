// The folder command's work (tool/folder_main.cpp): which files of a folder are images, the line
// printed for each, and the runs on this machine and on other hosts.
#ifndef BILEVELIZE_FOLDER_H
#define BILEVELIZE_FOLDER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tool/saver.h"

// Job counts beyond this are taken as this.
constexpr unsigned kMostJobs = 1024;

// A run over one folder: what it works on, and how it went.
struct FolderRun {
  int input_fd = -1;                // the input folder, open
  int output_fd = -1;               // the output folder, open
  std::vector<std::string> images;  // the names of the images in the input folder, sorted
  std::size_t failed = 0;           // images without a result known to be on disk
  bool output_lost = false;         // a line could not be written on standard output
  std::FILE* lines = stdout;        // where the images' lines go: standard output
};

// Fills `images` with the name of every entry of the folder open as `folder_fd` that is a regular
// file once symbolic links are followed, or that cannot be followed (a link that leads nowhere,
// which the tool reports as a missing file), sorted bytewise. False when the folder cannot be read.
bool list_images(int folder_fd, std::vector<std::string>& images);

// The line printed for the image `name` whose run ended with the tool's line `tool_line` (with
// no newline): "<name>: <tool line>", every control byte in both escaped (escape_control_bytes),
// so that the line is one line whatever the name holds.
std::string image_line(const std::string& name, const std::string& tool_line);

// Writes `line` and a newline on run.lines; a failed write sets run.output_lost.
void print_line(FolderRun& run, const std::string& line);

// The line the tool prints that a run's printed text `printed` stands for: the last
// "threshold=" line when the result was saved (`saved`), the last line otherwise.
std::string tool_line_of(const std::string& printed, bool saved);

// Thresholds every image of `run` on this machine, `jobs` at a time: each job a process that
// takes image after image, runs it as the tool does in the input folder, saves its result in the
// output folder with the checked save, its result left in a temporary file; at the end it syncs
// its results, renames them into place and syncs the output folder, once. Prints one line per
// image: a refusal as soon as the image ends, a result once it is in place and on disk (the
// saver's line instead when that fails), and counts the failures in `run`.
void run_on_this_machine(FolderRun& run, unsigned jobs);

// Standard output from now on collects, in a file in memory, what is printed for an image: the
// decoding child's lines and this process's, in the order printed. False when it cannot.
bool capture_standard_output();

// What has been printed on the captured standard output since the last call, which empties it.
std::string take_printed();

// Thresholds the image `name` as the tool does, in the folder open as `input_fd` (the current
// folder from then on), and saves its result as "<name>.tif" in the one open as `output_fd`, left
// in its temporary file in `pending` (save_tiff_safely), with standard output captured. True once
// saved so; `tool_line` is the line the tool printed for it (tool_line_of).
bool threshold_one(int input_fd, int output_fd, const std::string& name, PendingSaves& pending,
                   std::string& tool_line);

// A result waiting in a PendingSaves to be put in place: its image's index, and the line printed
// for the image once it is.
struct WaitingResult {
  std::size_t index;
  std::string line;
};

// Puts the results of `pending` in place (finish_saves); `waiting` holds one entry for each of
// its saves, in the order made. Each result that is not then in place and on disk gets as its
// line the image's name and the saver's line, "<name>: Could not save \"<name>.tif\".", and
// false in the vector returned, which holds for each entry whether it is in place.
std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images);

// The hosts of a --hosts list, split at commas; empty names are left out.
std::vector<std::string> split_host_list(const std::string& list);

#endif  // BILEVELIZE_FOLDER_H
