// The images of a folder and the lines printed for them: what a folder run works on (the images
// listed, those already done, the entries passed over), and how each image's line is made and
// written.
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
  std::vector<std::string> images;  // the images to run: their paths below the input folder,
                                    // sorted bytewise ("box/page.png" with subfolders)
  std::size_t failed = 0;           // images without a result known to be on disk
  std::size_t not_done = 0;         // images left undone by a stop
  std::size_t skipped = 0;          // images whose result was already in place (skip_done_images)
  int stopped_by = 0;               // the ending signal that stopped the run, or 0
  bool output_lost = false;         // a line could not be written on standard output
  std::FILE* lines = stdout;        // where the images' lines go: standard output
};

// Entries of the input folder that are neither images nor folders walked: how many of each kind.
struct PassedOver {
  std::size_t folders = 0, fifos = 0, sockets = 0, devices = 0;  // the entries themselves
  std::size_t links_to_folders = 0, links_to_fifos = 0, links_to_sockets = 0,
              links_to_devices = 0;  // symbolic links to them
  std::vector<std::string> unreadable_folders;  // subfolders walked that could not be read (or
                                                // not to their end): paths below the input folder
};

// Fills `images` with the path of every entry of the folder open as `folder_fd` that is a regular
// file once symbolic links are followed, or that cannot be followed (a link that leads nowhere,
// which the tool reports as a missing file), sorted bytewise; the saver's temporary files
// (is_temporary_name) are never images. With `recursive`, the entries of every subfolder too,
// as "<subfolder>/<name>", walked without following a symbolic link to a folder; a subfolder
// that cannot be read (or not to its end) is named in passed.unreadable_folders and the walk goes
// on, its images found so far listed. Counts every other entry in `passed` (subfolders only
// without `recursive`). False when the folder itself cannot be read.
bool list_images(int folder_fd, bool recursive, std::vector<std::string>& images,
                 PassedOver& passed);

// What `passed` counted, as "N entries passed over: 1 folder, 2 FIFOs, ..."; empty when nothing.
std::string passed_over_text(const PassedOver& passed);

// Makes, in the output folder of `run`, each subfolder that an image's result goes in (as mkdir
// -p does, below the output folder only), and removes in each folder of results the temporary
// files that earlier runs left (remove_abandoned_temporaries). Returns how many it removed. A
// folder that cannot be made is left to the save, which then fails with the saver's line.
std::size_t prepare_output_folders(FolderRun& run);

// Takes out of run.images, into run.skipped, each image whose result "<path>.tif" is already in
// the output folder, a regular file not older than the image, printing for each
// "<path>: Skipped: its result is already in place.".
void skip_done_images(FolderRun& run);

// The line printed for the image `name` whose run ended with the tool's line `tool_line` (with
// no newline): "<name>: <tool line>", both escaped by the folder's one rule
// (escape_unambiguously): no line breaks, and no two names that print alike.
std::string image_line(const std::string& name, const std::string& tool_line);

// Writes `line` and a newline on run.lines; a failed write sets run.output_lost.
void print_line(FolderRun& run, const std::string& line);

#endif  // BILEVELIZE_TOOL_FOLDER_IMAGES_H
