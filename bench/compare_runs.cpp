// Runs commands in turn, many times, and prints the median CPU time (user + system) and the peak
// resident memory of each, and their ratios. Interleaving keeps a shared machine's changing load
// from favouring any of them.
//   Usage: compare_runs <runs> <label> <command...> [-- <label> <command...>]...
//                       -- <baseline label> <baseline command...>
// Every command is compared with the last, the baseline; the others are printed after it.
// The commands run in the current folder with standard output discarded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
  double cpu_seconds;
  long peak_kib;
};

bool run_once(const std::vector<char*>& command, Sample& sample) {
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execvp(command[0], command.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return false;
  sample.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  sample.peak_kib = usage.ru_maxrss;
  return WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Groups of a label and a command, between "--" separators: the subject first, the baseline
  // last, any others between.
  std::vector<std::string> labels;
  std::vector<std::vector<char*>> commands;
  for (int i = 2; i < argc;) {
    labels.push_back(argv[i++]);
    commands.emplace_back();
    while (i < argc && std::strcmp(argv[i], "--") != 0) commands.back().push_back(argv[i++]);
    if (i < argc) ++i;  // the separator
  }
  bool well_formed = commands.size() >= 2;
  for (const auto& command : commands) well_formed = well_formed && !command.empty();
  if (!well_formed) {
    std::fputs(
        "Usage: compare_runs <runs> <label> <command...> [-- <label> <command...>]... "
        "-- <baseline label> <command...>\n",
        stderr);
    return 2;
  }
  for (auto& command : commands) command.push_back(nullptr);
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::size_t count = commands.size();

  std::vector<std::vector<double>> cpu(count);
  std::vector<long> peak(count, 0);
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t which = (k + std::size_t(run)) % count;  // each goes first in turn
      Sample sample{};
      if (!run_once(commands[which], sample)) {
        std::fprintf(stderr, "compare_runs: %s failed\n", labels[which].c_str());
        return 1;
      }
      cpu[which].push_back(sample.cpu_seconds);
      peak[which] = std::max(peak[which], sample.peak_kib);
    }
  }
  std::vector<double> medians;
  for (const auto& times : cpu) medians.push_back(median(times));
  const std::size_t base = count - 1;
  std::printf(
      "%s %.4f s, %.1f MiB peak; %s %.4f s, %.1f MiB peak; time ratio %.3fx, memory %+.2f MiB",
      labels[0].c_str(), medians[0], peak[0] / 1024.0, labels[base].c_str(), medians[base],
      peak[base] / 1024.0, medians[0] / medians[base], (peak[0] - peak[base]) / 1024.0);
  for (std::size_t k = 1; k < base; ++k) {
    std::printf("; %s %.4f s, time ratio %.3fx", labels[k].c_str(), medians[k],
                medians[k] / medians[base]);
  }
  std::printf("\n");
  return 0;
}
