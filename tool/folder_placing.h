// Results of a folder run that wait in temporary files, put in place together, each with the line
// printed for its image once it is there.
#ifndef BILEVELIZE_TOOL_FOLDER_PLACING_H
#define BILEVELIZE_TOOL_FOLDER_PLACING_H

#include <cstddef>
#include <string>
#include <vector>

#include "tool/saver.h"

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

#endif  // BILEVELIZE_TOOL_FOLDER_PLACING_H
