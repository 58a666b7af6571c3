// libFuzzer target: bytes in, through the tool's own loader, gate, threshold, rendering and the
// library's TIFF writer (into memory), as the decoding child of a run of bilevelize takes them,
// but in this process, so that coverage guides the fuzzer and faults show where they happen.
//   Build and run: scripts/fuzz.sh [seconds]
// fuzz/replay_main.cpp runs the same function without libFuzzer, for valgrind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// The target's own objects stay out of the heap, where a decoder that writes past its blocks
// would reach them and the damage would show only later, in this file's code. The input file is
// standard input's stream, which the C library keeps in its own data, reopened on an in-memory
// file, with a static buffer; the checked stream used for identification is static too.
std::FILE* input = nullptr;
char input_buffer[BUFSIZ];
CheckedStream identification;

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
  // An in-memory file with a real file's semantics (fmemopen refuses seeks past the end, which
  // decoders rely on at the end of a damaged file).
  const int fd = memfd_create("input", MFD_CLOEXEC);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  input = fd >= 0 ? std::freopen(path, "w+b", stdin) : nullptr;
  if (fd >= 0) close(fd);
  if (input == nullptr || std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer) != 0) {
    std::perror("fuzz_image: no in-memory input file");
    std::abort();
  }
  identification.stream = input;
  // The tool's lines are not what is being tested; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::fseek(input, 0, SEEK_SET) != 0 || ftruncate(fileno(input), 0) != 0 ||
      std::fwrite(data, 1, size, input) != size || std::fflush(input) != 0) {
    return 0;
  }
  FreeImageIO io = checked_stream_io();
  const bool known_by_content =
      rewind_checked_stream(identification) &&
      FreeImage_GetFileTypeFromHandle(&io, &identification, 0) != FIF_UNKNOWN;
  for (const char* name : kNamesByExtension) {
    if (FIBITMAP* source = load_image_from_stream(name, input, 0)) {
      threshold_and_save(source);
      FreeImage_Unload(source);
    }
    if (known_by_content) break;  // the name plays no part then
  }
  return 0;
}
