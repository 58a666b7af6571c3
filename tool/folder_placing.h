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

// Puts the results of `pending` in place (finish_saves); `waiting` holds one entry for each of
// its saves, in the order made, the index of each in `images`. Each result that is not then in
// place and on disk gets the saver's line instead, "Could not save \"<image>.tif\".", and false
// in the vector returned, which holds for each entry whether it is in place.
std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images);

#endif  // BILEVELIZE_TOOL_FOLDER_PLACING_H
