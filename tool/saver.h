// The saver: a result written to a temporary file, checked, then renamed over the target.
#ifndef BILEVELIZE_TOOL_SAVER_H
#define BILEVELIZE_TOOL_SAVER_H

#include <FreeImage.h>

#include <cstddef>
#include <string>
#include <vector>

// The saves that save_tiff_safely leaves to be put in place later, when it is given them: each
// result written in full to a temporary file (named as the saver names them, is_temporary_name)
// in the folder that was current at the first save, open as `folder_fd` from then on, but
// neither synced nor renamed. finish_saves then syncs them, renames them into place and syncs
// the folder, once for them all; until then an earlier file under a result's name is untouched,
// and SIGINT, SIGTERM and SIGHUP remove the temporary files (tool/interruption.h).
struct PendingSave {
  std::string temporary_name;
  std::string file_name;
};
struct PendingSaves {
  int folder_fd = -1;
  std::vector<PendingSave> saves;
};

// Writes `image` as a TIFF file at `file_name` in the current folder, replacing any file of that
// name only once the new one is completely written; the new file has the permission bits (0777)
// of the one it replaces, or those of a plain create. On a failure the old file is untouched and
// no temporary file is left. Without `pending` (nullptr), the new file is synced before the
// rename and the folder after it, and a folder that cannot be synced is a failure too: the new
// file is in place, but not known to be on disk. With `pending`, the new file is left in its
// temporary file, added to `pending`, for finish_saves (every save of one `pending` in the same
// current folder). Returns false after printing "Could not save \"<file_name>\".".
bool save_tiff_safely(FIBITMAP* image, const char* file_name, PendingSaves* pending = nullptr);

// As save_tiff_safely, for a file whose bytes are ready: `bytes`, written as they are (a result
// that a host made and sent back, say).
bool save_bytes_safely(const std::string& bytes, const char* file_name, PendingSaves* pending);

// Puts the saves of `pending` in place: syncs each temporary file, renames each that synced over
// its file name, then syncs the folder once; a temporary file that cannot be synced or renamed is
// removed. Returns, for each save in the order made, whether its result is in place and known to
// be on disk (none is when the folder cannot be synced). Empties `pending` and closes its folder.
// Prints nothing.
std::vector<bool> finish_saves(PendingSaves& pending);

// Removes the temporary files of `pending`, none put in place, empties it and closes its folder.
void discard_saves(PendingSaves& pending);

// The saver's line for a result not saved, "Could not save \"<file_name>\".", without a newline;
// print_could_not_save prints it.
std::string could_not_save_line(const std::string& file_name);
void print_could_not_save(const char* file_name);

// True when `name` is the name the saver gives its temporary files,
// ".<name>.bilevelize-<process id>-XXXXXX" (the name the result takes, cut to 224 bytes).
bool is_temporary_name(const char* name);

// Removes, from the folder open as `folder_fd`, every temporary file of the saver whose process
// no longer runs: what a crash or SIGKILL left. Returns how many it removed.
std::size_t remove_abandoned_temporaries(int folder_fd);

#endif  // BILEVELIZE_TOOL_SAVER_H
