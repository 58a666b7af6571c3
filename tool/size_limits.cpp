// What memory the process can still have: free memory and swap, control group, resource limits.
#include "tool/size_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tool/formats/file_bytes.h"

namespace {

std::uint64_t read_number_after(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == key) {
      std::uint64_t value = 0;
      if (in >> value) return value;
      return kNoLimit;
    }
  }
  return kNoLimit;
}

std::uint64_t read_single_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return kNoLimit;  // absent, or "max"
}

// Headroom left under the process's own control group (cgroup v2).
std::uint64_t control_group_headroom() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string folder = "/sys/fs/cgroup" + line.substr(3);
    const std::uint64_t limit = read_single_number(folder + "/memory.max");
    const std::uint64_t used = read_single_number(folder + "/memory.current");
    if (limit == kNoLimit || used == kNoLimit) return kNoLimit;
    return limit > used ? limit - used : 0;
  }
  return kNoLimit;
}

// Headroom under a resource limit, given what the process uses of it now.
std::uint64_t limit_headroom(int resource, std::uint64_t used) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

std::uint64_t bitmap_pitch(std::uint64_t width, unsigned bits_per_pixel) {
  const std::uint64_t bits = times(width, bits_per_pixel);
  return bits == kNoLimit ? kNoLimit : (bits + 31) / 32 * 4;
}

std::uint64_t bitmap_bytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel) {
  return times(bitmap_pitch(width, bits_per_pixel), height);
}

std::uint64_t memory_available() {
  std::uint64_t available = kNoLimit;
  const std::uint64_t free_memory_kib = read_number_after("/proc/meminfo", "MemAvailable:");
  const std::uint64_t free_swap_kib = read_number_after("/proc/meminfo", "SwapFree:");
  if (free_memory_kib != kNoLimit) {
    available = times(free_memory_kib + (free_swap_kib != kNoLimit ? free_swap_kib : 0), 1024);
  }
  available = std::min(available, control_group_headroom());
  const long page = sysconf(_SC_PAGESIZE);
  // In pages: total size, resident, shared, text, libraries (unused), data and stack.
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, libraries = 0, data = 0;
  std::ifstream statm("/proc/self/statm");
  if (page > 0 && statm >> size >> resident >> shared >> text >> libraries >> data) {
    available = std::min(available, limit_headroom(RLIMIT_AS, times(size, page)));
    available = std::min(available, limit_headroom(RLIMIT_DATA, times(data, page)));
  }
  return available;
}
