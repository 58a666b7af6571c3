// bilevelize: turns one 8-bit image into a black-and-white TIFF by Otsu's method.
//
//   Usage: bilevelize <input_file>
//   Prints "threshold=T" and writes the 1-bit "filtered.tif" in the current folder.
//   Exit status: 0 when "filtered.tif" was written, 1 on any failure, 2 on a wrong command line.
//
//   Build: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
//
// The image library's decoders are old and can be fooled by hostile files, so everything that
// decodes runs in a confined child process (tool/sandbox.h); this process only saves the result.
#include <csignal>
#include <cstdio>

#include "binarisation/binarisation.h"
#include "tool/interruption.h"
#include "tool/sandbox.h"
#include "tool/tool.h"

namespace {

constexpr int kSaved = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kOutputName = "filtered.tif";

}  // namespace

int main(int argc, char** argv) {
  install_library_reporter();
  // Past a file-size limit a write should fail and be reported, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Interrupted, the tool leaves no decoding child and no temporary file behind.
  clean_up_on_termination_signals();

  if (argc != 2) {
    std::fputs("Usage : bilevelize <input_file>\n", stdout);
    return kUsage;
  }

  ConfinedResult result;
  if (!run_confined(argv[1], threshold_into_output, result)) return kFailed;
  // Printed only now that the child has ended cleanly and its result is accepted, before the save.
  print_threshold_line(result.threshold);
  const bool saved = save_tiff_safely(result.image, kOutputName);
  release_confined_result(result);
  return saved ? kSaved : kFailed;
}
