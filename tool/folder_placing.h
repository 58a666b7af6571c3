// Results of a folder run that wait in temporary files, put in place together, each with the line
// printed for its image once it is there.
#ifndef BILEVELIZE_TOOL_FOLDER_PLACING_H
#define BILEVELIZE_TOOL_FOLDER_PLACING_H

#include <cstddef>
#include <string>
#include <vector>

#include "tool/saver.h"

// A result waiting in a PendingSaves to be put in place: its image's index, and the tool's line
// for the image (tool_line_of), which its line shows once the result is in place.
struct WaitingResult {
  std::size_t index;
  std::string tool_line;
};

// Results of one folder waiting to be put in place together: their saves, and an entry for each.
struct ResultGroup {
  PendingSaves pending;
  std::vector<WaitingResult> waiting;
};

// The subfolder part of an image's path `path`, up to and with its last '/'; empty in the top
// folder.
std::string subfolder_of(const std::string& path);

// Makes the folder below the output folder open as `output_fd` that the result `output_name`
// (an image's path and ".tif") goes in the current folder, a symbolic link to a folder never
// followed, and gives in `leaf` the result's name there. False when that folder cannot be opened.
bool enter_folder_of_result(int output_fd, const std::string& output_name, std::string& leaf);

// Puts the results of `pending` in place (finish_saves); `waiting` holds one entry for each of
// its saves, in the order made, the index of each in `images`. Each result that is not then in
// place and on disk gets the saver's line instead, "Could not save \"<image>.tif\".", and false
// in the vector returned, which holds for each entry whether it is in place.
std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images);

#endif  // BILEVELIZE_TOOL_FOLDER_PLACING_H
