// Runs two commands alternately, many times, and prints the median CPU time (user + system) and
// the peak resident memory of each, and their ratios. Interleaving keeps a shared machine's
// changing load from favouring either.
//   Usage: compare_runs <runs> <label> <command...> -- <baseline label> <baseline command...>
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
  int separator = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) separator = i;
  if (argc < 6 || separator < 4 || separator > argc - 3) {
    std::fputs("Usage: compare_runs <runs> <label> <command...> -- <label> <command...>\n", stderr);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::string labels[2] = {argv[2], argv[separator + 1]};
  std::vector<char*> commands[2] = {{argv + 3, argv + separator},
                                    {argv + separator + 2, argv + argc}};
  for (auto& command : commands) command.push_back(nullptr);

  std::vector<double> cpu[2];
  long peak[2] = {0, 0};
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      const int which = (run % 2 == 0) ? k : 1 - k;  // alternate which goes first
      Sample sample{};
      if (!run_once(commands[which], sample)) {
        std::fprintf(stderr, "compare_runs: %s failed\n", labels[which].c_str());
        return 1;
      }
      cpu[which].push_back(sample.cpu_seconds);
      peak[which] = std::max(peak[which], sample.peak_kib);
    }
  }
  const double medians[2] = {median(cpu[0]), median(cpu[1])};
  std::printf(
      "%s %.4f s, %.1f MiB peak; %s %.4f s, %.1f MiB peak; time ratio %.3fx, memory %+.2f MiB\n",
      labels[0].c_str(), medians[0], peak[0] / 1024.0, labels[1].c_str(), medians[1],
      peak[1] / 1024.0, medians[0] / medians[1], (peak[0] - peak[1]) / 1024.0);
  return 0;
}
