// The folder command across hosts: each host checked over ssh first, each image's shape read
// here, then the images sent to the hosts in batches through GNU parallel (tool/host_round.h),
// run there by "bilevelize-folder --serve" (tool/folder_serve.cpp) exactly as here, and every
// answer checked before its line and result count. What the hosts could not take goes once more
// to the hosts still answering, and then is run here.
#include "tool/folder_hosts.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "build_identity.h"
#include "tool/answer_check.h"
#include "tool/folder_images.h"
#include "tool/folder_image_run.h"
#include "tool/folder_jobs.h"
#include "tool/host_links.h"
#include "tool/host_round.h"
#include "tool/host_sessions.h"
#include "tool/host_wire.h"
#include "tool/image_run.h"
#include "tool/reporter.h"

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t colon = folders.find(':', start);
    if (colon == std::string::npos) colon = folders.size();
    const std::string folder = colon > start ? folders.substr(start, colon - start) : ".";
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// What a host needs, asked in one ssh session: each missing command (the tools, and perl and rm
// for GNU parallel's wrapper of each job), the PATH that ssh gives, and the folder command's
// version and build. The jobs a host runs at once it counts itself (--serve). After the line
// that ends the check, the session waits for its input to end: as the host's master (HostLinks),
// its connection then serves the host's sessions until the run ends.
constexpr const char* kHostCheck =
    "for c in bilevelize bilevelize-folder perl rm; do command -v \"$c\" >/dev/null 2>&1 ||"
    " echo \"missing $c\"; done; echo \"path $PATH\";"
    " echo \"version $(bilevelize-folder --version 2>/dev/null)\"; echo checked;"
    " while read -r line; do :; done";
constexpr const char* kCheckEnd = "checked\n";

// Reads what the check's session says on `fd` up to the line that ends the check, or to the end
// of its output. Returns whether that line came.
bool read_check(int fd, std::string& said) {
  const std::string end = kCheckEnd;
  char buffer[4096];
  for (;;) {
    if (said.size() >= end.size() &&
        said.compare(said.size() - end.size(), end.size(), end) == 0 &&
        (said.size() == end.size() || said[said.size() - end.size() - 1] == '\n')) {
      said.resize(said.size() - end.size());
      return true;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    said.append(buffer, std::size_t(got));
  }
}

// Checks every host at once, each check's ssh its host's master kept in `links`, and does
// `meanwhile` while the hosts answer. Prints a line for each host that cannot take the job, and
// returns false then.
bool check_hosts(const std::vector<std::string>& hosts, HostLinks& links,
                 const std::function<void()>& meanwhile) {
  std::vector<pid_t> checks;
  std::vector<int> outputs, inputs;
  for (const std::string& host : hosts) {
    std::vector<std::string> command = ssh_command(links.master_options());
    command.insert(command.end(), {"--", host, kHostCheck});
    int output = -1, input[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
    // Without connections to share, the session ends as soon as its check is done.
    if (!links.sharing() && input[1] >= 0) {
      close(input[1]);
      input[1] = -1;
    }
    checks.push_back(input[0] >= 0 ? start_program(command, input[0], true, output) : -1);
    if (input[0] >= 0) close(input[0]);
    outputs.push_back(output);
    inputs.push_back(input[1]);
  }
  meanwhile();
  bool all_fit = true;
  const std::string wanted =
      "version bilevelize-folder " BILEVELIZE_VERSION " build " BILEVELIZE_BUILD_IDENTITY;
  for (std::size_t at = 0; at < hosts.size(); ++at) {
    std::string said;
    const bool checked = outputs[at] >= 0 && read_check(outputs[at], said);
    int status = 0;
    if (checked && checks[at] > 0 && links.sharing()) {
      links.keep(checks[at], inputs[at], outputs[at]);
    } else {
      if (inputs[at] >= 0) close(inputs[at]);
      std::string rest;
      if (outputs[at] >= 0) read_all(outputs[at], rest);
      said += rest;
      status = checks[at] > 0 ? wait_for(checks[at]) : -1;
    }
    std::string missing, path, version, last;
    std::size_t start_of_line = 0;
    while (start_of_line < said.size()) {
      std::size_t end = said.find('\n', start_of_line);
      if (end == std::string::npos) end = said.size();
      std::string line = said.substr(start_of_line, end - start_of_line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 8, "missing ") == 0)
        missing += (missing.empty() ? "" : ", ") + line.substr(8);
      if (line.compare(0, 5, "path ") == 0) path = line.substr(5);
      if (line.compare(0, 8, "version ") == 0) version = line;
      if (!line.empty()) last = line;
      start_of_line = end + 1;
    }
    std::string problem;
    if (status != 0) {
      problem =
          "ssh ended with status " + std::to_string(status) + (last.empty() ? "" : ": " + last);
    } else if (!missing.empty()) {
      problem = "no " + missing + " on the PATH that ssh gives (" + path + ")";
    } else if (version != wanted) {
      problem = "its bilevelize-folder is not this build, \"" + wanted.substr(8) + "\" (\"" +
                version.substr(std::min<std::size_t>(8, version.size())) + "\")";
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "bilevelize-folder: host \"%s\" cannot take the job: %s\n",
                   escape_unambiguously(hosts[at]).c_str(), escape_unambiguously(problem).c_str());
      all_fit = false;
    }
  }
  return all_fit;
}

// The shape of each image, read in confined children of this machine, several at a time.
struct ShapeSlot {
  std::atomic<int> state{0};  // 0: not read, 1: read, 2: the tool refuses it (or it is unread)
  ImageShape shape;
};
struct ShapeTable {
  std::atomic<std::size_t> next{0};
  ShapeSlot slots[1];  // as many as there are images
};

// Reads the shape of every image of `run`, with as many readers as this machine has processors;
// `readable[index]` true with `shapes[index]` for each the tool would threshold. The readers'
// lines are dropped: an image without a shape is run here, where the tool's line says why.
void read_shapes(const FolderRun& run, std::vector<ImageShape>& shapes,
                 std::vector<bool>& readable) {
  const std::size_t count = run.images.size();
  shapes.assign(count, ImageShape());
  readable.assign(count, false);
  if (count == 0) return;
  const std::size_t bytes = sizeof(ShapeTable) + count * sizeof(ShapeSlot);
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  ShapeTable& table = *new (shared) ShapeTable;
  for (std::size_t at = 1; at < count; ++at) new (&table.slots[at]) ShapeSlot;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t readers = std::min<std::size_t>(count, online > 0 ? std::size_t(online) : 1);
  std::fflush(stdout);
  const pid_t parent = getpid();
  std::vector<pid_t> pids;
  for (std::size_t reader = 0; reader < readers; ++reader) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      leave_run_children_to_parent();
      if (getppid() != parent || !capture_standard_output()) _exit(1);
      for (std::size_t index; (index = table.next.fetch_add(1)) < count;) {
        ImageShape shape;
        const bool read = fchdir(run.input_fd) == 0 && read_image_shape(run.images[index], shape);
        take_printed();
        table.slots[index].shape = shape;
        table.slots[index].state.store(read ? 1 : 2);
      }
      _exit(0);
    }
    if (pid < 0) break;
    pids.push_back(pid);
    note_run_child(pid);
  }
  for (const pid_t pid : pids) {
    wait_for(pid);
    forget_run_child(pid);
  }
  for (std::size_t index = 0; index < count; ++index) {
    readable[index] = table.slots[index].state.load() == 1;
    shapes[index] = table.slots[index].shape;
  }
  munmap(shared, bytes);
}

}  // namespace

bool run_on_hosts(FolderRun& run, const std::vector<std::string>& hosts, unsigned jobs) {
  if (!on_path("parallel")) {
    std::fputs("bilevelize-folder: --hosts needs GNU parallel on this machine (Debian: parallel)\n",
               stderr);
    return false;
  }

  // Interrupted before the hosts are checked, this process ends at once, its readers of shapes
  // with it, GNU parallel as its list of jobs ends empty, and the hosts' connections as their
  // input ends.
  prepare_for_image_runs();
  // An image that the tool would not threshold, or whose shape cannot be read, is run here: its
  // answer could not be checked, and the tool's own line says why. The shapes are read while the
  // hosts answer their check.
  std::vector<ImageShape> shapes;
  std::vector<bool> readable;
  // What runs killed before they could clean up left in this machine's temporary folder goes.
  const int temporary_fd = open(temporary_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temporary_fd >= 0) {
    for (const char* prefix : {kSessionFolderPrefix, kLinksFolderPrefix})
      remove_abandoned_folders(temporary_fd, prefix);
    close(temporary_fd);
  }
  HostLinks links;
  // GNU parallel starts while the hosts are checked; it is given its jobs only once every host
  // has passed, and none where one has not (it then ends with the run). The folder of its
  // sessions' pipes goes in that of the connections, so that a run stopped during the check
  // leaves only that one for a later run to remove.
  HostRun hosts_run(run, shapes, jobs, links.session_options(), links.folder());
  hosts_run.start_sessions(hosts);
  if (!check_hosts(hosts, links, [&] { read_shapes(run, shapes, readable); })) return false;

  // Interrupted from here, this process ends GNU parallel, the feeder and the readers, then puts
  // in place the results that came back, prints their lines and ends by the signal
  // (tool/folder_main.cpp).
  end_run_children_on_termination_signals();
  stop_softly_after_ending_run_children();

  // So is an image whose result's name is too long to be saved, refused there before any work.
  std::vector<std::size_t> remote, here;
  for (std::size_t index = 0; index < run.images.size(); ++index) {
    const std::string output_name = run.images[index] + ".tif";
    const bool name_fits = output_name.size() - (output_name.rfind('/') + 1) <= NAME_MAX;
    (readable[index] && name_fits ? remote : here).push_back(index);
  }

  // From here the saver's lines go to a capture; the images' lines to standard output.
  std::fflush(stdout);
  const int lines_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* lines = lines_fd >= 0 ? fdopen(lines_fd, "w") : nullptr;
  if (lines == nullptr || !capture_standard_output()) {
    std::perror("bilevelize-folder");
    if (lines != nullptr) std::fclose(lines);
    else if (lines_fd >= 0) close(lines_fd);
    run.failed += run.images.size();
    return true;
  }
  run.lines = lines;

  std::vector<std::size_t> again = hosts_run.send(hosts, remote);
  // What no host answered, or a host could not take, goes once more to the hosts that answered
  // and took every image they were sent.
  const std::vector<std::string> answering = hosts_run.hosts_still_answering(hosts);
  if (!again.empty() && !answering.empty()) again = hosts_run.send(answering, again);
  // No session is started after this: the hosts' connections end here.
  links.end();
  if (run_stopped_by() != 0) {
    // Stopped: what came back is put in place; the rest is left undone.
    hosts_run.finish();
    run.stopped_by = run_stopped_by();
    run.not_done += again.size() + here.size();
    if (std::fflush(run.lines) != 0 || std::ferror(run.lines)) run.output_lost = true;
    return true;
  }
  for (const std::size_t index : again) {
    if (hosts_run.could_not_take(index)) {
      here.push_back(index);
    } else {
      hosts_run.fail_unanswered(index);
    }
  }
  hosts_run.finish();

  if (!here.empty()) {
    std::sort(here.begin(), here.end());
    FolderRun here_run = run;
    here_run.images.clear();
    for (const std::size_t index : here) here_run.images.push_back(run.images[index]);
    here_run.failed = 0;
    run_on_this_machine(here_run, unsigned(std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN))));
    run.failed += here_run.failed;
    run.not_done += here_run.not_done;
    run.stopped_by = here_run.stopped_by;
    run.output_lost = run.output_lost || here_run.output_lost;
  }
  if (std::fflush(run.lines) != 0 || std::ferror(run.lines)) run.output_lost = true;
  return true;
}
