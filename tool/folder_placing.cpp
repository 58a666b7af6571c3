// Results of a folder run put in place together, each with the tool's line for its image.
#include "tool/folder_placing.h"

std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images) {
  const std::vector<bool> placed = finish_saves(pending);
  for (std::size_t at = 0; at < waiting.size() && at < placed.size(); ++at) {
    if (!placed[at])
      waiting[at].tool_line = could_not_save_line(images[waiting[at].index] + ".tif");
  }
  return placed;
}
