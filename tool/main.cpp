// bilevelize: turns one 8-bit image into a black-and-white TIFF by Otsu's method.
//
//   Usage: bilevelize <input_file>
//   Prints "threshold=T" and writes the 1-bit "filtered.tif" in the current folder.
//   Exit status: 0 when "filtered.tif" was written, 1 on any failure, 2 on a wrong command line.
//
//   Build: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
#include <csignal>
#include <cstdio>

#include "binarisation/binarisation.h"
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

  if (argc != 2) {
    std::fputs("Usage : bilevelize <input_file>\n", stdout);
    return kUsage;
  }

  FIBITMAP* source = load_image(argv[1], 0);
  if (source == nullptr) return kFailed;
  if (!is_8bit_standard_bitmap(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    FreeImage_Unload(source);
    return kFailed;
  }

  FIBITMAP* output = make_bilevel_image(source);
  const bool saved = output != nullptr && save_tiff_safely(output, kOutputName);
  if (output != nullptr) FreeImage_Unload(output);
  FreeImage_Unload(source);
  return saved ? kSaved : kFailed;
}
