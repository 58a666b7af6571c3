// libFuzzer target: bytes in, through the tool's own loader, gate, threshold, rendering and the
// library's TIFF writer (into memory), as the decoding child of a run of bilevelize takes them,
// but in this process, so that coverage guides the fuzzer and faults show where they happen.
//   Build and run: scripts/fuzz.sh [seconds]
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/tool.h"

namespace {

// Formats that the library knows by file name alone (their readers have no signature test):
// input that no format claims by content is tried as each of them in turn.
const char* const kNamesByExtension[] = {"input.cut", "input.g3", "input.pcd", "input.wbmp"};

// The rendering is checked exhaustively by the unit tests; here it only has to run. Past this
// size it is skipped, so that an input that is merely large is never taken for a hang.
constexpr std::uint64_t kLargestRenderedPixels = std::uint64_t(1) << 24;

void threshold_and_save(FIBITMAP* source) {
  const std::uint64_t pixels =
      std::uint64_t(FreeImage_GetWidth(source)) * FreeImage_GetHeight(source);
  if (!is_8bit_standard_bitmap(source) || pixels > kLargestRenderedPixels) return;
  FIBITMAP* output = make_bilevel_image(source);
  if (output == nullptr) return;
  FIMEMORY* saved = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_TIFF, output, saved, 0);
  FreeImage_CloseMemory(saved);
  FreeImage_Unload(output);
}

}  // namespace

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
  CheckedStream checked;
  checked.stream = stream;
  FreeImageIO io = checked_stream_io();
  const bool known_by_content = rewind_checked_stream(checked) &&
                                FreeImage_GetFileTypeFromHandle(&io, &checked, 0) != FIF_UNKNOWN;
  for (const char* name : kNamesByExtension) {
    if (FIBITMAP* source = load_image_from_stream(name, stream, 0)) {
      threshold_and_save(source);
      FreeImage_Unload(source);
    }
    if (known_by_content) break;  // the name plays no part then
  }
  std::fclose(stream);
  return 0;
}
