// bilevelize: turns one 8-bit image into a black-and-white TIFF by Otsu's method.
//
//   Usage: bilevelize [--] <input_file>     bilevelize --help | -h | --version
//   Prints "threshold=T" and writes the 1-bit "filtered.tif" in the current folder.
//   Exit status: 0 when "filtered.tif" was written and every line printed, 1 on any failure, 2 on
//   a wrong command line.
//
//   Build: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
//
// The image library's decoders are old and can be fooled by hostile files, so everything that
// decodes runs in a confined child process (tool/sandbox.h); this process only saves the result.
#include <cstdio>
#include <cstring>

#include "tool/caller_state.h"
#include "tool/image_run.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kOutputName = "filtered.tif";
constexpr const char* kUsageLine = "Usage : bilevelize <input_file>\n";

// Thresholds the image at `path` into kOutputName. Returns the exit status.
int bilevelize(const char* path) {
  ConfinedResult result;
  if (!decode_image(path, result)) return kFailed;
  // The threshold's line goes out before the save, which may take a while.
  std::fflush(stdout);
  const bool lines_lost = result.lines_lost;
  const bool saved = save_image_result(result, kOutputName, nullptr);
  return saved && !lines_lost ? kDone : kFailed;
}

// The command line: one path, or "--" and one path; --help and -h, --version. Any other argument
// that begins with '-' is a path too. Returns the exit status.
int run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsageLine, stdout);
    return kDone;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("bilevelize " BILEVELIZE_VERSION "\n", stdout);
    return kDone;
  }
  if (argc == 3 && std::strcmp(argv[1], "--") == 0) return bilevelize(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--") != 0) return bilevelize(argv[1]);
  std::fputs(kUsageLine, stdout);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors and signals in a known state before anything is opened or forked.
  if (!take_over_from_caller()) return kFailed;
  prepare_for_image_runs();

  const int status = run(argc, argv);
  // A line that could not be written (a closed or full output, a broken pipe) fails the run, the
  // last ones checked here as they are flushed: whoever reads the output was told nothing.
  const bool printed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return status == kDone && !printed ? kFailed : status;
}
