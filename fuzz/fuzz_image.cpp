// libFuzzer target: bytes in, through the decoding child's own entry (threshold_into_output: the
// loader, gate, threshold and rendering) and the library's TIFF writer (into memory), as a run of
// bilevelize takes them, but in this process, so that coverage guides the fuzzer and faults show
// where they happen. It differs from the child in what its context says: the output is rendered
// into a bitmap of its own, and no limits are set, because this one process decodes input after
// input while a limit, once set, can only be lowered (AddressSanitizer rules out an address-space
// limit anyway); libFuzzer's -timeout, -rss_limit_mb and -malloc_limit_mb stand in for them. A
// decoder that loops at the end of the file is stopped as in the child, here as a crash to judge.
//   Build and run: scripts/fuzz.sh [seconds]
// fuzz/replay_main.cpp runs the same function without libFuzzer, for valgrind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tool/checked_io.h"
#include "tool/decode_and_render.h"
#include "tool/reporter.h"

namespace {

// Formats that the library knows by file name alone (their readers have no signature test):
// input that no format claims by content is tried as each of them in turn.
const char* const kNamesByExtension[] = {"input.cut", "input.g3", "input.pcd", "input.wbmp"};

// The rendering is checked exhaustively by the unit tests; here it only has to run. Past this
// size no output is made, so that an input that is merely large is never taken for a hang.
constexpr std::uint64_t kLargestRenderedPixels = std::uint64_t(1) << 24;

// The target's own objects stay out of the heap, where a decoder that writes past its blocks
// would reach them and the damage would show only later, in this file's code. The input file is
// standard input's stream, which the C library keeps in its own data, reopened on an in-memory
// file, with a static buffer; the checked stream used for identification is static too.
std::FILE* input = nullptr;
char input_buffer[BUFSIZ];
CheckedStream identification;

// The context's make_output: a 1-bit bitmap kept in `*room` (a FIBITMAP*) until the input is done.
FIBITMAP* make_output(void* room, unsigned width, unsigned height) {
  FIBITMAP*& output = *static_cast<FIBITMAP**>(room);
  if (output != nullptr || std::uint64_t(width) * height > kLargestRenderedPixels) return nullptr;
  output = FreeImage_Allocate(int(width), int(height), 1);
  return output;
}

// The child ends at once when a decoder loops at the end of the file, which the parent reports
// as a damaged file. Here the loop is a fault of the library to keep: the process aborts, and
// libFuzzer records the input with the stack of the decoder that looped (ending the process
// quietly would end the fuzzing job with it, and lose what it had found).
[[noreturn]] void stop_looping_decoder() {
  std::fputs("fuzz_image: a decoder kept reading at the end of its file\n", stderr);
  std::abort();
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
  FIBITMAP* output = nullptr;
  DecodeContext context;
  context.stop_looping_decoder = stop_looping_decoder;
  context.visits_without_progress_allowed = kVisitsWithoutProgressAllowed;
  context.make_output = make_output;
  context.output_room = &output;
  for (const char* name : kNamesByExtension) {
    if (threshold_into_output(name, input, context)) {
      FIMEMORY* saved = FreeImage_OpenMemory();
      FreeImage_SaveToMemory(FIF_TIFF, output, saved, 0);
      FreeImage_CloseMemory(saved);
    }
    if (output != nullptr) FreeImage_Unload(output);
    output = nullptr;
    if (known_by_content) break;  // the name plays no part then
  }
  return 0;
}
