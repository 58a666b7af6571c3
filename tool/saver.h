// The saver: a result written to a temporary file, checked, then renamed over the target.
#ifndef BILEVELIZE_TOOL_SAVER_H
#define BILEVELIZE_TOOL_SAVER_H

#include <FreeImage.h>

#include <string>
#include <vector>

// The syncs that save_tiff_safely leaves for later when it is given them: the names of the
// results it renamed into the current folder without syncing them or the folder. Many saves then
// share one final sync (sync_saved_files).
struct PendingSyncs {
  std::vector<std::string> file_names;
};

// Writes `image` as a TIFF file at `file_name` in the current folder, replacing any file of that
// name only once the new one is completely written; the new file has the permission bits (0777)
// of the one it replaces, or those of a plain create. On a failure before the rename the old file
// is untouched; on any failure no temporary file is left. Without `pending` (nullptr), the new
// file is synced before the rename and the folder after it, and a folder that cannot be synced is
// a failure too: the new file is in place, but not known to be on disk. With `pending`, neither is
// synced: the name is added to `pending`, and the file is known to be on disk only once
// sync_saved_files has synced it. Returns false after printing "Could not save \"<file_name>\".".
bool save_tiff_safely(FIBITMAP* image, const char* file_name, PendingSyncs* pending = nullptr);

// As save_tiff_safely, for a file whose bytes are ready: `bytes`, written as they are (a result
// that a host made and sent back, say).
bool save_bytes_safely(const std::string& bytes, const char* file_name, PendingSyncs* pending);

// Syncs every file that `pending` names, then the current folder once, and empties `pending`.
// Returns the names of the files not known to be on disk: those that could not be opened or
// synced, or all of them when the folder could not be synced. Prints nothing.
std::vector<std::string> sync_saved_files(PendingSyncs& pending);

// The saver's line for a result not saved, "Could not save \"<file_name>\".", without a newline;
// print_could_not_save prints it.
std::string could_not_save_line(const std::string& file_name);
void print_could_not_save(const char* file_name);

#endif  // BILEVELIZE_TOOL_SAVER_H
