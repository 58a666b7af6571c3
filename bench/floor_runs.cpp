// Runs bilevelize against its floor many times, interleaved, and prints the medians of their CPU
// times (user + system): the tool's whole run; the library's own load and save of the same result
// (a process of its own); and the tool's own work between them, measured alone by a command that
// prints its CPU time in seconds on the last line of its output. The floor is the sum of the last
// two. Each round runs the three in a new order, so a shared machine's changing load favours none.
//   Usage: floor_runs <runs> <tool command...> -- <load-and-save command...>
//                     -- <own work command...>
// Prints one line: the three medians in milliseconds, the ratio of the tool to the floor, and
// the tool's margin under the floor's 1.1 times plus 2 ms ("within", or "over" when it is beyond);
// then the median of each round's own difference (the tool less that round's load and save, less
// the median own work, which varies least) and the range
// that holds the true median with 95% confidence or more, from the order of the rounds'
// differences alone (the binomial rule: no assumption on how the times spread), so that a
// difference of a few milliseconds can be told from the machine's noise.
// The commands run in the current folder; the first two with standard output discarded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kAllowedRatio = 1.1;
constexpr double kAllowedMilliseconds = 2.0;

// Runs `command` to its end; `seconds` gets its CPU time from the kernel's account, or, when
// `reported`, the number on the last line it printed. False when it failed.
bool run_once(const std::vector<char*>& command, bool reported, double& seconds) {
  int output[2] = {-1, -1};
  if (reported && pipe(output) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(reported ? output[1] : null_fd, 1);
    execvp(command[0], command.data());
    _exit(127);
  }
  std::string printed;
  if (reported) {
    close(output[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;)
      printed.append(buffer, std::size_t(got));
    close(output[0]);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  if (!reported) {
    seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return true;
  }
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  const std::size_t last_line = printed.rfind('\n');
  char* end = nullptr;
  const std::string figure = printed.substr(last_line == std::string::npos ? 0 : last_line + 1);
  seconds = std::strtod(figure.c_str(), &end);
  return end != figure.c_str() && seconds >= 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The range [low, high] of sorted `values` (n of them) that holds their distribution's median with
// at least 95% confidence: the k-th smallest and the k-th largest, for the largest k at which the
// chance that fewer than k of n fair coins come up heads is at most 2.5%. Under 6 values, the
// whole range, which then holds the median with less than 95% confidence.
void median_range(std::vector<double> values, double& low, double& high) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  std::size_t k = 0;  // how many of the smallest (and of the largest) lie outside the range
  double below = 0, term = std::pow(0.5, double(n));  // P(heads < k), P(heads == k)
  while (k < n / 2 && below + term <= 0.025) {
    below += term;
    term *= double(n - k) / double(k + 1);
    ++k;
  }
  const std::size_t outside = k == 0 ? 0 : k - 1;
  low = values[outside];
  high = values[n - 1 - outside];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<char*>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  bool well_formed = argc > 2 && commands.size() == 3;
  for (const auto& command : commands) well_formed = well_formed && !command.empty();
  if (!well_formed) {
    std::fputs(
        "Usage: floor_runs <runs> <tool command...> -- <load-and-save command...> "
        "-- <own work command...>\n",
        stderr);
    return 2;
  }
  for (auto& command : commands) command.push_back(nullptr);
  const int runs = std::max(1, std::atoi(argv[1]));
  const char* const labels[] = {"tool", "load and save", "own work"};

  std::vector<std::vector<double>> cpu(3);
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t which = (k + std::size_t(run)) % 3;  // each goes first in turn
      double seconds = 0;
      if (!run_once(commands[which], which == 2, seconds)) {
        std::fprintf(stderr, "floor_runs: %s failed\n", labels[which]);
        return 1;
      }
      cpu[which].push_back(seconds);
    }
  }
  const double tool = median(cpu[0]) * 1e3, load_and_save = median(cpu[1]) * 1e3,
               own_work = median(cpu[2]) * 1e3;
  const double floor = load_and_save + own_work;
  const double margin = kAllowedRatio * floor + kAllowedMilliseconds - tool;
  std::vector<double> differences;
  for (int run = 0; run < runs; ++run)
    differences.push_back((cpu[0][run] - cpu[1][run]) * 1e3 - own_work);
  double low = 0, high = 0;
  median_range(differences, low, high);
  std::printf(
      "tool %.2f ms; floor %.2f ms (load and save %.2f + own work %.2f); ratio %.3fx; "
      "tool - floor %+.2f ms; margin under 1.1x + 2 ms %+.2f ms: %s; "
      "rounds' tool - floor %+.2f ms, 95%% from %+.2f to %+.2f ms\n",
      tool, floor, load_and_save, own_work, tool / floor, tool - floor, margin,
      margin >= 0 ? "within" : "over", median(differences), low, high);
  return 0;
}
