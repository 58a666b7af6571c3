// Results of a folder run put in place together, each with its image's line.
#include "tool/folder_placing.h"

#include "tool/folder_images.h"

std::vector<bool> place_results(PendingSaves& pending, std::vector<WaitingResult>& waiting,
                                const std::vector<std::string>& images) {
  std::vector<std::string> file_names;
  for (const PendingSave& save : pending.saves) file_names.push_back(save.file_name);
  const std::vector<bool> placed = finish_saves(pending);
  for (std::size_t at = 0; at < waiting.size() && at < placed.size(); ++at) {
    if (placed[at]) continue;
    waiting[at].line = image_line(images[waiting[at].index], could_not_save_line(file_names[at]));
  }
  return placed;
}

