// bilevelize's whole run without its sandbox: load, gate, threshold, render and save, all in this
// one process. bench/whole-run.sh times the tool against it to show what the confinement costs.
//   Usage: unconfined_run <input_file>   (writes filtered.tif in the current folder)
#include <cstdio>

#include "binarisation/binarisation.h"
#include "tool/loader.h"
#include "tool/reporter.h"
#include "tool/saver.h"

int main(int argc, char** argv) {
  install_library_reporter();
  if (argc != 2) {
    std::fputs("Usage: unconfined_run <input_file>\n", stderr);
    return 2;
  }
  FIBITMAP* source = load_image(argv[1], 0);
  if (source == nullptr) return 1;
  bool saved = false;
  if (is_8bit_standard_bitmap(source)) {
    if (FIBITMAP* output = make_bilevel_image(source)) {
      saved = save_tiff_safely(output, "filtered.tif");
      FreeImage_Unload(output);
    }
  }
  FreeImage_Unload(source);
  return saved ? 0 : 1;
}
