// Leaves the system's free memory in blocks of one page, as on a machine that has long been
// running: takes `mebibytes` of memory on ordinary pages, touches all of it, then gives back every
// other page, so that no two free pages it leaves lie side by side and none can be put together
// into a larger block. Holds the rest until it is killed or its standard input ends.
//   Usage: fragment_memory <mebibytes>      (prints "fragmented" once it is done)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const long mebibytes = argc == 2 ? std::atol(argv[1]) : 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (mebibytes <= 0 || page <= 0) {
    std::fputs("Usage: fragment_memory <mebibytes>\n", stderr);
    return 2;
  }
  const std::size_t bytes = std::size_t(mebibytes) << 20;
  char* memory = static_cast<char*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) return 1;
  madvise(memory, bytes, MADV_NOHUGEPAGE);
  std::memset(memory, 1, bytes);
  for (std::size_t at = std::size_t(page); at < bytes; at += 2 * std::size_t(page))
    madvise(memory + at, std::size_t(page), MADV_DONTNEED);
  std::puts("fragmented");
  std::fflush(stdout);
  char ignored;
  while (read(0, &ignored, 1) > 0) {
  }
  return 0;
}
