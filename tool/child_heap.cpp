// The child heap: the parent's mapping and its clearing, and the child's start of its use.
#include "tool/child_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tool/child_allocator.h"

// Under valgrind, which must see every block, the child allocates as usual.
#include "tool/under_valgrind.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

// This process's child heaps, and the one readied last.
constexpr int kHeaps = 2;
struct Heap {
  void* base = nullptr;       // mapped at its first use
  pid_t owner = 0;            // the process that mapped it
  bool used = false;          // readied for a child since it was last cleared
  bool held = false;          // kept for what its child handed over (hold_child_heap)
  std::size_t backed = 0;     // bytes from its start that its last clearing found backed
};
Heap heaps[kHeaps];
int current = -1;
// The process that was made one that forks child after child (want_child_heap).
pid_t heap_wanted_by = 0;

#if BILEVELIZE_CHILD_HEAP
constexpr std::size_t kPage = 4096;
// The pages looked at by one call of mincore.
constexpr std::size_t kPagesLookedAt = 4096;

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

// Clears `heap` of what its last child left, once it was used.
void clear_heap(Heap& heap) {
  if (!heap.used) return;
  heap.backed = clear_pages(static_cast<char*>(heap.base), kChildHeapBytes);
  heap.used = false;
}
#endif

}  // namespace

ChildHeap child_heap() {
  ChildHeap heap;
  if (current >= 0 && heaps[current].base != nullptr) {
    heap.base = heaps[current].base;
    heap.size = kChildHeapBytes;
  }
  return heap;
}

std::size_t child_heap_mapped_bytes() {
  std::size_t mapped = 0;
  for (const Heap& heap : heaps) mapped += heap.base != nullptr ? kChildHeapBytes : 0;
  return mapped;
}

std::size_t child_heap_bytes_left_by_child() {
  std::size_t left = 0;
  for (int at = 0; at < kHeaps; ++at)
    left += heaps[at].base != nullptr && at != current ? kChildHeapBytes : 0;
  return left;
}

void want_child_heap() { heap_wanted_by = getpid(); }

#if !BILEVELIZE_CHILD_HEAP
void ready_child_heap() {}
void hold_child_heap() {}
void give_back_child_heap(const void*) {}
void use_child_heap() {}
#else
void ready_child_heap() {
  // A heap mapped by another process (this one's parent, before it forked this one) is that
  // process's, shared with its other children: this process never hands it on.
  for (Heap& heap : heaps) {
    if (heap.base != nullptr && heap.owner != getpid()) {
      munmap(heap.base, kChildHeapBytes);
      heap = Heap();
      current = -1;
    }
  }
  // A process that was not made one that forks child after child (a fork of one included) maps
  // none: its child allocates as usual.
  if (heap_wanted_by != getpid()) return;
  // A heap that holds nothing, one already cleared first.
  int chosen = -1;
  for (int at = 0; at < kHeaps; ++at) {
    if (heaps[at].held) continue;
    if (chosen < 0 || (heaps[chosen].used && !heaps[at].used)) chosen = at;
  }
  current = -1;
  if (chosen < 0) return;
  Heap& heap = heaps[chosen];
  if (heap.base == nullptr) {
    void* base = mmap(nullptr, kChildHeapBytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    madvise(base, kChildHeapBytes, MADV_DONTDUMP);
    heap.base = base;
    heap.owner = getpid();
  }
  clear_heap(heap);
  heap.used = true;
  current = chosen;
}

void hold_child_heap() {
  if (current >= 0) heaps[current].held = true;
}

void give_back_child_heap(const void* base) {
  for (Heap& heap : heaps) {
    if (heap.base == nullptr || heap.base != base || heap.owner != getpid()) continue;
    clear_heap(heap);
    heap.held = false;
  }
}

void use_child_heap() {
  // What another heap holds is another image's.
  for (int at = 0; at < kHeaps; ++at) {
    if (at == current || heaps[at].base == nullptr) continue;
    munmap(heaps[at].base, kChildHeapBytes);
    heaps[at] = Heap();
  }
  if (current < 0 || RUNNING_ON_VALGRIND) return;
  Heap& heap = heaps[current];
  // Mapped by a read, which maps a shared mapping's pages writable and many at a time (the
  // kernel's fault-around), where a populating write takes each page on its own, with the
  // bookkeeping of a write: about a third of the time for the same pages. Where the call is
  // missing (Linux before 5.14), the pages fault in as the child touches them.
  if (heap.backed > 0) madvise(heap.base, heap.backed, MADV_POPULATE_READ);
  serve_large_blocks_from(heap.base, kChildHeapBytes);
}
#endif
