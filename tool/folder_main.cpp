// bilevelize-folder: thresholds every image of a folder as bilevelize does, several at a time.
//
//   Usage: bilevelize-folder [--hosts HOST[,HOST...]] [-r|--recursive] [--resume]
//                            <input folder> <output folder> [jobs]
//   Each file of the input folder (symbolic links followed; with -r the files of its subfolders
//   too, links to folders never followed) is thresholded by the tool's own confined run, in the
//   input folder under its path there, and its result saved in the output folder under that path
//   followed by ".tif" (scan.png gives scan.png.tif). Prints one line per image: its path, ": ",
//   and the line the tool prints for it (its threshold, or why it was refused), control bytes and
//   backslashes escaped. --resume skips each image whose result is in place and not older.
//   Exit status: 0 when every image was saved, 1 when any failed (their count on standard error),
//   a subfolder could not be read (with -r) or a line could not be written, 2 with the usage line
//   on standard error on a wrong command line (--help: on standard output, status 0), and a
//   stopping signal's own status after it.
//
//   Build: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
//
// Which images run, and where their results go, is settled here first: the listing, the output's
// folders, the temporary files that earlier runs left, the images already done. On this machine
// `jobs` processes (by default one per processor) then each run image after image, with a fresh
// confined child for each, and put their results in place in small groups (tool/folder_jobs.h).
// With --hosts the images go to the hosts over ssh through GNU parallel (tool/folder_hosts.cpp),
// "jobs" at a time on each (by default as many as it has processors), and their results come
// back here.
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_identity.h"
#include "tool/caller_state.h"
#include "tool/folder_hosts.h"
#include "tool/folder_images.h"
#include "tool/folder_jobs.h"
#include "tool/folder_serve.h"
#include "tool/interruption.h"
#include "tool/reporter.h"

namespace {

constexpr int kAllSaved = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageLine =
    "Usage: bilevelize-folder [--hosts HOST[,HOST...]] [-r|--recursive] [--resume] <input folder>"
    " <output folder> [jobs]\n";

// "\"<text>\"", `text` escaped by the folder's one rule, for a line that names what it was given.
std::string quoted(const std::string& text) { return '"' + escape_unambiguously(text) + '"'; }

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "bilevelize-folder: %s\n", problem.c_str());
  std::fputs(kUsageLine, stderr);
  std::exit(kUsage);
}

// The number of processors this process may run on.
unsigned processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? unsigned(online) : 1;
}

// A job count: digits only, no leading zero, from 1; counts past any use are capped. 0 when not.
unsigned parse_jobs(const char* text) {
  if (text[0] < '1' || text[0] > '9') return 0;
  unsigned long jobs = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return 0;
    jobs = std::min<unsigned long>(jobs * 10 + unsigned(*at - '0'), kMostJobs);
  }
  return unsigned(jobs);
}

// Creates `path` and its missing parents, as mkdir -p does. True when it is a folder then.
bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0777);
  }
  mkdir(path.c_str(), 0777);
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The hosts of a --hosts list, split at commas; empty names are left out.
std::vector<std::string> split_host_list(const std::string& list) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) hosts.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return hosts;
}

// The run's last line, on standard error, without "bilevelize-folder: ": how many of the
// `images` listed failed, were left undone by a stop or skipped as done, and the entries passed
// over, each only where there are some; empty when there is nothing to say.
std::string final_line(const FolderRun& run, std::size_t images, const PassedOver& passed) {
  std::string summary;
  const auto add = [&summary](const std::string& part) {
    if (!part.empty()) summary += (summary.empty() ? "" : "; ") + part;
  };
  const std::string of_all = " of " + std::to_string(images) + " images";
  if (run.failed > 0) add(std::to_string(run.failed) + of_all + " failed");
  if (run.stopped_by != 0) {
    const char* abbreviation = sigabbrev_np(run.stopped_by);
    add("stopped by " +
        (abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(run.stopped_by)) +
        ": " + std::to_string(run.not_done) + of_all + " not done");
  }
  if (run.skipped > 0) add(std::to_string(run.skipped) + of_all + " skipped, already done");
  add(passed_over_text(passed));
  const std::size_t unread = passed.unreadable_folders.size();
  if (unread > 0) add(std::to_string(unread) + (unread == 1 ? " folder" : " folders") + " not read");
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors and signals in a known state before anything is opened or forked, as for the
  // tool: a line written to a closed standard output fails, a broken pipe fails a write.
  if (!take_over_from_caller()) return kSomeFailed;

  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // The build identity too: a host of --hosts must run this very build (tool/folder_hosts.h).
    std::puts("bilevelize-folder " BILEVELIZE_VERSION " build " BILEVELIZE_BUILD_IDENTITY);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kAllSaved : kSomeFailed;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsageLine, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kAllSaved : kSomeFailed;
  }
  // The host's side of --hosts, which the command starts there itself. A session runs at most
  // its half of the host's processors at once, whatever it is asked: each decode keeps a
  // processor busy, so more at once would only share them out, and cost each image more.
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--serve") == 0) {
    const unsigned share = (processors() + 1) / 2;
    return serve_images(argc == 3 ? std::min(parse_jobs(argv[2]), share) : share);
  }

  std::vector<std::string> hosts;
  bool recursive = false, resume = false;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string option = argv[first];
    if (option == "--hosts") {
      if (first + 1 >= argc) usage("--hosts needs a list of hosts");
      hosts = split_host_list(argv[first + 1]);
      if (hosts.empty()) usage("no host in " + quoted(argv[first + 1]));
      ++first;
    } else if (option == "-r" || option == "--recursive") {
      recursive = true;
    } else if (option == "--resume") {
      resume = true;
    } else if (option == "--") {
      ++first;
      break;
    } else if (option.size() > 1 && option[0] == '-') {
      usage("unknown option " + quoted(option));
    } else {
      break;
    }
  }
  const int operands = argc - first;
  if (operands < 2 || operands > 3) usage("");
  const std::string input = argv[first], output = argv[first + 1];
  struct stat input_status;
  if (stat(input.c_str(), &input_status) != 0 || !S_ISDIR(input_status.st_mode))
    usage(quoted(input) + " is not a folder");
  unsigned jobs = 0;
  if (operands == 3) {
    jobs = parse_jobs(argv[first + 2]);
    if (jobs == 0) {
      usage("the number of jobs must be a whole number from 1, not " + quoted(argv[first + 2]));
    }
  }
  if (!make_folders(output) || access(output.c_str(), W_OK | X_OK) != 0)
    usage("cannot write in the output folder " + quoted(output));

  FolderRun run;
  PassedOver passed;
  run.input_fd = open(input.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  run.output_fd = open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.input_fd < 0 || !list_images(run.input_fd, recursive, run.images, passed))
    usage("cannot read the folder " + quoted(input));
  if (run.output_fd < 0) usage("cannot write in the output folder " + quoted(output));
  const std::size_t images = run.images.size();
  // A subfolder that cannot be read costs its own images only: named here, counted at the end.
  for (const std::string& folder : passed.unreadable_folders) {
    std::fprintf(stderr, "bilevelize-folder: cannot read the folder %s; its images are left out\n",
                 quoted(folder).c_str());
  }

  // Which images run, and where their results go, are settled here, before any runs.
  const std::size_t removed = prepare_output_folders(run);
  if (removed > 0) {
    std::fprintf(stderr, "bilevelize-folder: removed %zu temporary %s left by an earlier run\n",
                 removed, removed == 1 ? "file" : "files");
  }
  if (resume) skip_done_images(run);
  if (std::fflush(stdout) != 0) run.output_lost = true;

  if (hosts.empty()) {
    run_on_this_machine(run, jobs != 0 ? jobs : processors());
  } else if (!run_on_hosts(run, hosts, jobs)) {
    return kSomeFailed;
  }
  if (std::fflush(stdout) != 0) run.output_lost = true;

  const std::string summary = final_line(run, images, passed);
  if (!summary.empty()) std::fprintf(stderr, "bilevelize-folder: %s\n", summary.c_str());
  if (run.stopped_by != 0) end_as_signalled(run.stopped_by);
  return run.failed == 0 && passed.unreadable_folders.empty() && !run.output_lost ? kAllSaved
                                                                                   : kSomeFailed;
}
