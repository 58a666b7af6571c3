// Runs the fuzz target's function once on each file named, without libFuzzer or sanitizers, so
// that valgrind's memcheck, which sees the image library's own reads and writes, can watch the same
// code path on an input the fuzzer kept.
//   Usage: fuzz_replay <input>...   (built in build/: cmake --build build --target fuzz_replay)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: fuzz_replay <input>...\n", stderr);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(argv[i], "rb");
    static std::uint8_t chunk[65536];
    for (std::size_t got; file != nullptr && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      bytes.insert(bytes.end(), chunk, chunk + got);
    if (file == nullptr || std::ferror(file)) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", argv[i]);
      return 1;
    }
    std::fclose(file);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  return 0;
}
