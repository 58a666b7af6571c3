// One ssh connection a host for a run across hosts, shared by the host's check and its sessions
// (ssh's connection sharing): the check's ssh is the host's master, its control socket in a
// private folder of the run, its own session kept open after the check by a pipe from this
// process, so that it ends when the run ends, is stopped, or this process dies.
#ifndef BILEVELIZE_TOOL_HOST_LINKS_H
#define BILEVELIZE_TOOL_HOST_LINKS_H

#include <sys/types.h>

#include <string>
#include <vector>

// The name of the folder of the control sockets begins so (remove_abandoned_folders).
constexpr const char* kLinksFolderPrefix = "bilevelize-links.";

class HostLinks {
 public:
  // Makes the private folder of the control sockets under $TMPDIR (else /tmp), locked while the
  // run lasts (make_private_folder). Where it cannot
  // be made, or its sockets' names would be too long for ssh, nothing is shared: every ssh logs
  // in on its own, as the options below are then empty.
  HostLinks();
  // Ends every master still kept (end).
  ~HostLinks();
  HostLinks(const HostLinks&) = delete;
  HostLinks& operator=(const HostLinks&) = delete;

  // Whether the connections are shared.
  bool sharing() const { return !folder_.empty(); }
  // The private folder of the control sockets, where the run's other private folders can go so
  // that a run killed early leaves one folder behind; empty when nothing is shared. end()
  // removes whatever it still holds.
  const std::string& folder() const { return folder_; }
  // The ssh options of a host's master (its check), and of a session that shares its connection
  // (a session whose master has ended logs in on its own). Options that every OpenSSH client
  // takes; empty when nothing is shared.
  std::vector<std::string> master_options() const;
  std::vector<std::string> session_options() const;

  // Keeps the master `pid` with `input_fd`, the writing end of its standard input, and
  // `output_fd`, the reading end of its output, both taken over. A master is not among the
  // children that a stop ends at once: its sessions end first, with GNU parallel, so that no
  // session fails and is tried again as the stop comes; then end() ends it.
  void keep(pid_t pid, int input_fd, int output_fd);

  // Ends every master kept: its standard input closed, so that its session ends on the host and
  // it ends itself, ended with SIGTERM after a short grace if not; then removes the folder.
  void end();

 private:
  struct Master {
    pid_t pid;
    int input_fd, output_fd;
  };
  std::string folder_;
  int folder_fd_ = -1;
  std::vector<Master> masters_;
};

#endif  // BILEVELIZE_TOOL_HOST_LINKS_H
