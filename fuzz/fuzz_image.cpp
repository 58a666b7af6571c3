// libFuzzer target: bytes in, through the tool's own loader, gate, threshold, rendering and the
// library's TIFF writer (into memory), exactly as a run of bilevelize would take them.
//   Build and run: scripts/fuzz.sh [seconds]
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "binarisation/binarisation.h"
#include "tool/tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_library_reporter();
  // The tool's lines are not what is being tested; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An in-memory file with a real file's semantics (fmemopen refuses seeks past the end, which
  // decoders rely on at the end of a damaged file).
  const int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    close(fd);
    return 0;
  }
  if (std::fwrite(data, 1, size, stream) != size || std::fflush(stream) != 0) {
    std::fclose(stream);
    return 0;
  }
  FIBITMAP* source = load_image_from_stream("input", stream, 0);
  std::fclose(stream);
  if (source == nullptr) return 0;
  if (is_8bit_standard_bitmap(source)) {
    FIBITMAP* output = make_bilevel_image(source);
    if (output != nullptr) {
      FIMEMORY* saved = FreeImage_OpenMemory();
      FreeImage_SaveToMemory(FIF_TIFF, output, saved, 0);
      FreeImage_CloseMemory(saved);
      FreeImage_Unload(output);
    }
  }
  FreeImage_Unload(source);
  return 0;
}
