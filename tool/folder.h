// The folder command's work (tool/folder_main.cpp): which files of a folder are images, the line
// printed for each, and the runs on this machine and on other hosts.
#ifndef BILEVELIZE_FOLDER_H
#define BILEVELIZE_FOLDER_H

#include <cstddef>
#include <string>
#include <vector>

// Job counts beyond this are taken as this.
constexpr unsigned kMostJobs = 1024;

// A run over one folder: what it works on, and how it went.
struct FolderRun {
  int input_fd = -1;                // the input folder, open
  int output_fd = -1;               // the output folder, open
  std::vector<std::string> images;  // the names of the images in the input folder, sorted
  std::size_t failed = 0;           // images without a result known to be on disk
  bool output_lost = false;         // a line could not be written on standard output
};

// Fills `images` with the name of every entry of the folder open as `folder_fd` that is a regular
// file once symbolic links are followed, or that cannot be followed (a link that leads nowhere,
// which the tool reports as a missing file), sorted bytewise. False when the folder cannot be read.
bool list_images(int folder_fd, std::vector<std::string>& images);

// The line printed for the image `name` whose run ended with the tool's line `tool_line` (with
// no newline): "<name>: <tool line>", every control byte in both escaped (escape_control_bytes),
// so that the line is one line whatever the name holds.
std::string image_line(const std::string& name, const std::string& tool_line);

// Writes `line` and a newline on standard output; a failed write sets run.output_lost.
void print_line(FolderRun& run, const std::string& line);

// The line the tool prints that a run's printed text `printed` stands for: the last
// "threshold=" line when the result was saved (`saved`), the last line otherwise.
std::string tool_line_of(const std::string& printed, bool saved);

// Thresholds every image of `run` on this machine, `jobs` at a time: each job a process that
// takes image after image, runs it as the tool does in the input folder, saves its result in the
// output folder with the checked save, and syncs its results and the output folder once at the
// end. Prints one line per image as each ends (a second, the saver's, for a result that the final
// sync fails), and counts the failures in `run`.
void run_on_this_machine(FolderRun& run, unsigned jobs);

#endif  // BILEVELIZE_FOLDER_H
