// The shared ssh connections of a run across hosts: the private folder of their control sockets,
// the options that make a check a master and a session its client, and the masters' end.
#include "tool/host_links.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tool/host_wire.h"

namespace {

// The socket's name: ssh's hash of this machine, the host, its port and the login's user, so
// that each host has its own and the check and the sessions of one host find the same.
constexpr const char* kSocketName = "/%C";
// What ssh's %C gives (a SHA-1 in hexadecimal), and the suffix of the temporary name ssh binds
// before it renames the socket into place.
constexpr std::size_t kHashLength = 40, kTemporarySuffixLength = 17;
// How long a master whose input has ended is given to end by itself: its host's answer to the
// end of its session, one round trip.
constexpr long kGraceMilliseconds = 2000;

}  // namespace

HostLinks::HostLinks() {
  const std::size_t folder_length =
      temporary_folder().size() + 1 + std::string(kLinksFolderPrefix).size() + 6;
  if (folder_length + 1 + kHashLength + kTemporarySuffixLength >= sizeof(sockaddr_un::sun_path))
    return;
  std::string folder;
  folder_fd_ = make_private_folder(kLinksFolderPrefix, folder);
  if (folder_fd_ >= 0) folder_ = folder;
}

HostLinks::~HostLinks() { end(); }

std::vector<std::string> HostLinks::master_options() const {
  if (!sharing()) return {};
  return {"-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-o",
          "ControlPath=" + folder_ + kSocketName};
}

std::vector<std::string> HostLinks::session_options() const {
  if (!sharing()) return {};
  return {"-o", "ControlMaster=no", "-o", "ControlPath=" + folder_ + kSocketName};
}

void HostLinks::keep(pid_t pid, int input_fd, int output_fd) {
  masters_.push_back({pid, input_fd, output_fd});
}

void HostLinks::end() {
  for (const Master& master : masters_) {
    if (master.input_fd >= 0) close(master.input_fd);
  }
  const timespec pause = {0, 2 * 1000 * 1000};
  for (long waited = 0; waited < kGraceMilliseconds; waited += 2) {
    bool any_left = false;
    for (Master& master : masters_) {
      if (master.pid <= 0) continue;
      int status;
      const pid_t ended = waitpid(master.pid, &status, WNOHANG);
      if (ended == 0) {
        any_left = true;
      } else {
        master.pid = -1;
      }
    }
    if (!any_left) break;
    nanosleep(&pause, nullptr);
  }
  for (const Master& master : masters_) {
    if (master.pid > 0) {
      kill(master.pid, SIGTERM);
      wait_for(master.pid);
    }
    if (master.output_fd >= 0) close(master.output_fd);
  }
  masters_.clear();
  if (!folder_.empty()) {
    // ssh removes its sockets as its masters end; whatever a master killed left goes too.
    remove_tree(AT_FDCWD, folder_.c_str());
    folder_.clear();
    close(folder_fd_);
    folder_fd_ = -1;
  }
}
