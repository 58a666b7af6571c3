// What memory the process can still have: free memory and swap, control group, resource limits.
#include "tool/size_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "tool/formats/file_bytes.h"

namespace {

// The cap of cap_memory_available.
std::uint64_t memory_cap = UINT64_MAX;

// Every file read here is far smaller; a longer one is read only this far.
constexpr std::size_t kLargestFileRead = 64 * 1024;

// The whitespace-separated words of `text` from `at` on, one at a time; empty at the end.
std::string next_word(const std::string& text, std::size_t& at) {
  const char* const blanks = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(blanks, at);
  if (begin == std::string::npos) {
    at = text.size();
    return std::string();
  }
  const std::size_t end = std::min(text.find_first_of(blanks, begin), text.size());
  at = end;
  return text.substr(begin, end - begin);
}

// The decimal number that `word` is, or kNoLimit when it is none ("max", say).
std::uint64_t number_in(const std::string& word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return kNoLimit;
  errno = 0;
  const unsigned long long value = std::strtoull(word.c_str(), nullptr, 10);
  return errno == 0 ? std::uint64_t(value) : kNoLimit;
}

// The number after the word `key` in `text`, or kNoLimit.
std::uint64_t number_after(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  for (std::string word = next_word(text, at); !word.empty(); word = next_word(text, at)) {
    if (word == key) return number_in(next_word(text, at));
  }
  return kNoLimit;
}

std::uint64_t read_single_number(const std::string& path) {
  const std::string text = read_small_file(path);
  std::size_t at = 0;
  return number_in(next_word(text, at));  // kNoLimit when absent, or "max"
}

// Headroom left under the process's own control group (cgroup v2).
std::uint64_t control_group_headroom() {
  const std::string membership = read_small_file("/proc/self/cgroup");
  for (std::size_t begin = 0; begin < membership.size();) {
    const std::size_t end = std::min(membership.find('\n', begin), membership.size());
    const std::string line = membership.substr(begin, end - begin);
    begin = end + 1;
    if (line.rfind("0::", 0) != 0) continue;
    const std::string folder = "/sys/fs/cgroup" + line.substr(3);
    const std::uint64_t limit = read_single_number(folder + "/memory.max");
    const std::uint64_t used = read_single_number(folder + "/memory.current");
    if (limit == kNoLimit || used == kNoLimit) return kNoLimit;
    return limit > used ? limit - used : 0;
  }
  return kNoLimit;
}

// The pages of the process's address space and of its data and stack (/proc/self/statm's first
// and sixth figures). False when they cannot be read.
bool mapped_pages(std::uint64_t& size, std::uint64_t& data) {
  const std::string text = read_small_file("/proc/self/statm");
  std::size_t at = 0;
  std::uint64_t figures[6];
  for (std::uint64_t& figure : figures) {
    figure = number_in(next_word(text, at));
    if (figure == kNoLimit) return false;
  }
  size = figures[0];
  data = figures[5];
  return true;
}

// Headroom under a resource limit, given what the process uses of it now.
std::uint64_t limit_headroom(int resource, std::uint64_t used) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

// These are read at every run, where a stream's set-up would cost more than the reads.
std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
    if (text.size() >= kLargestFileRead) break;
  }
  close(fd);
  return text;
}

std::uint64_t bitmap_pitch(std::uint64_t width, unsigned bits_per_pixel) {
  const std::uint64_t bits = times(width, bits_per_pixel);
  return bits == kNoLimit ? kNoLimit : (bits + 31) / 32 * 4;
}

std::uint64_t bitmap_bytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel) {
  return times(bitmap_pitch(width, bits_per_pixel), height);
}

std::uint64_t system_memory_headroom() {
  std::uint64_t available = kNoLimit;
  const std::string meminfo = read_small_file("/proc/meminfo");
  const std::uint64_t free_memory_kib = number_after(meminfo, "MemAvailable:");
  const std::uint64_t free_swap_kib = number_after(meminfo, "SwapFree:");
  if (free_memory_kib != kNoLimit) {
    available = times(free_memory_kib + (free_swap_kib != kNoLimit ? free_swap_kib : 0), 1024);
  }
  return std::min(available, control_group_headroom());
}

std::uint64_t memory_available(std::uint64_t unmapped) {
  return memory_available_within(system_memory_headroom(), unmapped);
}

std::uint64_t memory_available_within(std::uint64_t system_headroom, std::uint64_t unmapped) {
  std::uint64_t available = system_headroom;
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t size = 0, data = 0;
  if (page > 0 && mapped_pages(size, data)) {
    const std::uint64_t address_space = times(size, page);
    const std::uint64_t kept = address_space - std::min(address_space, unmapped);
    available = std::min(available, limit_headroom(RLIMIT_AS, kept));
    available = std::min(available, limit_headroom(RLIMIT_DATA, times(data, page)));
  }
  return std::min(available, memory_cap);
}

void cap_memory_available(std::uint64_t bytes) { memory_cap = bytes; }

std::uint64_t mapped_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t size = 0, data = 0;
  return page > 0 && mapped_pages(size, data) ? times(size, std::uint64_t(page)) : 0;
}
