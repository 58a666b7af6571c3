// The images of a folder and the lines printed for them: what a folder run works on, and how each
// image's line is made and written.
#ifndef BILEVELIZE_TOOL_FOLDER_IMAGES_H
#define BILEVELIZE_TOOL_FOLDER_IMAGES_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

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

#endif  // BILEVELIZE_TOOL_FOLDER_IMAGES_H
