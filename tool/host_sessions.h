// The named pipes through which the sessions of a round across hosts are fed and read
// (HostRun's writers and relays, tool/host_sessions.cpp).
#ifndef BILEVELIZE_TOOL_HOST_SESSIONS_H
#define BILEVELIZE_TOOL_HOST_SESSIONS_H

#include <cstddef>
#include <string>

// The name of that folder begins so (remove_abandoned_folders).
constexpr const char* kSessionFolderPrefix = "bilevelize-batches.";

// Makes a private folder for the pipes of a round's jobs, holding the lock their relays take in
// turn, in the private folder `within` (HostLinks::folder) or, where that is empty, in this
// machine's temporary folder ($TMPDIR, else /tmp); its path in `path`. Its descriptor, which
// locks it while it stays open (make_private_folder), or -1 (with nothing left).
int make_session_folder(std::string& path, const std::string& within);

// Makes in that folder, open as `fd`, for each job from 1 to `jobs`, the named pipe of its
// records and that of its answers. False when one cannot be made (those made are removed with
// the folder, remove_session_pipes).
bool make_session_pipes(int fd, std::size_t jobs);

// Removes the folder of make_session_folder, open as `fd` (which this closes) at `path`, and what
// it holds for `jobs` jobs.
void remove_session_pipes(int fd, const std::string& path, std::size_t jobs);

// Once no writer or relay of the round's jobs will open their pipes again (GNU parallel has
// ended, or the feeder has), closes the pipes of the `jobs` jobs in the folder open as `fd` to
// every session: each pipe removed, so that a job's shell that GNU parallel starts later fails
// to open it, and a shell or relay already waiting to open one let through to find it closed
// (a shell then finds its answers' pipe gone, so that no ssh is started).
void close_session_pipes(int fd, std::size_t jobs);

// `text` quoted for a POSIX shell, as one word.
std::string shell_quoted(const std::string& text);

// The shell's redirections that give a job's ssh the pipes of the job GNU parallel runs it as
// ($PARALLEL_SEQ) in the folder `path`: its records as input, its answers as output.
std::string session_redirections(const std::string& path);

#endif  // BILEVELIZE_TOOL_HOST_SESSIONS_H
