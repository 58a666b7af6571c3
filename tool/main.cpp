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
#include <cstdio>

#include "tool/image_run.h"

namespace {

constexpr int kSaved = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kOutputName = "filtered.tif";

}  // namespace

int main(int argc, char** argv) {
  prepare_for_image_runs();

  if (argc != 2) {
    std::fputs("Usage : bilevelize <input_file>\n", stdout);
    return kUsage;
  }

  ConfinedResult result;
  if (!decode_image(argv[1], result)) return kFailed;
  return save_image_result(result, kOutputName, nullptr) ? kSaved : kFailed;
}
