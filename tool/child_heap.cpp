// The child heap: the parent's mapping and its clearing, and the child's start of its use.
#include "tool/child_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tool/child_allocator.h"

// Under valgrind, which must see every block, the child allocates as usual.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// The parent's mapping, made once, and the process that made it.
void* heap_base = nullptr;
pid_t heap_owner = 0;
// The process that was made one that forks child after child (want_child_heap).
pid_t heap_wanted_by = 0;

#if BILEVELIZE_CHILD_HEAP
constexpr std::size_t kPage = 4096;
// The pages looked at by one call of mincore.
constexpr std::size_t kPagesLookedAt = 4096;
// Whether the heap has been readied for a child since it was last cleared.
bool heap_used = false;
// Bytes from the heap's start that ready_child_heap cleared last and found backed by pages.
std::size_t heap_backed = 0;

// Clears the `size` bytes at `base`, a page-aligned run of the heap: its pages are set to zeros
// where mincore says they are backed, and given back where it says they are not (a page swapped
// out may not show as backed, and is given back with them). Returns how many bytes from `base`
// are backed and zeros.
std::size_t clear_pages(char* base, std::size_t size) {
  unsigned char resident[kPagesLookedAt];
  std::size_t backed_prefix = 0;
  bool prefix_open = true;
  for (std::size_t at = 0; at < size; at += kPagesLookedAt * kPage) {
    const std::size_t length = std::min(size - at, kPagesLookedAt * kPage);
    const std::size_t pages = (length + kPage - 1) / kPage;
    // Where mincore cannot tell, every page counts as backed.
    if (mincore(base + at, length, resident) != 0) std::memset(resident, 1, pages);
    for (std::size_t page = 0; page < pages;) {
      const bool backed = resident[page] & 1;
      std::size_t end = page + 1;
      while (end < pages && (resident[end] & 1) == backed) ++end;
      char* run = base + at + page * kPage;
      const std::size_t run_bytes = std::min((end - page) * kPage, length - page * kPage);
      // Pages that cannot be given back are cleared instead.
      if (backed || madvise(run, run_bytes, MADV_REMOVE) != 0) std::memset(run, 0, run_bytes);
      if (prefix_open && backed) backed_prefix = at + page * kPage + run_bytes;
      prefix_open = prefix_open && backed;
      page = end;
    }
  }
  return backed_prefix;
}
#endif

}  // namespace

ChildHeap child_heap() {
  ChildHeap heap;
  if (heap_base != nullptr) {
    heap.base = heap_base;
    heap.size = kChildHeapBytes;
  }
  return heap;
}

std::size_t child_heap_mapped_bytes() { return heap_base != nullptr ? kChildHeapBytes : 0; }

void want_child_heap() { heap_wanted_by = getpid(); }

#if !BILEVELIZE_CHILD_HEAP
void ready_child_heap() {}
void use_child_heap() {}
#else
void ready_child_heap() {
  // A heap mapped by another process (this one's parent, before it forked this one) is that
  // process's, shared with its other children: this process never hands it on.
  if (heap_base != nullptr && heap_owner != getpid()) {
    munmap(heap_base, kChildHeapBytes);
    heap_base = nullptr;
    heap_used = false;
    heap_backed = 0;
  }
  // A process that was not made one that forks child after child (a fork of one included) maps
  // none: its child allocates as usual.
  if (heap_wanted_by != getpid()) return;
  if (heap_base == nullptr) {
    void* base = mmap(nullptr, kChildHeapBytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    madvise(base, kChildHeapBytes, MADV_DONTDUMP);
    heap_base = base;
    heap_owner = getpid();
  }
  if (!heap_used) {
    heap_used = true;
    return;
  }
  heap_backed = clear_pages(static_cast<char*>(heap_base), kChildHeapBytes);
}

void use_child_heap() {
  if (heap_base == nullptr || RUNNING_ON_VALGRIND) return;
  if (heap_backed > 0) madvise(heap_base, heap_backed, MADV_POPULATE_WRITE);
  serve_large_blocks_from(heap_base, kChildHeapBytes);
}
#endif
