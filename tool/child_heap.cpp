// The child heap: the parent's mapping and its clearing, and in the child the allocator that
// serves large blocks from it, in front of the C library's.
#include "tool/child_heap.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// AddressSanitizer brings an allocator of its own, which this one must not stand in front of.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BILEVELIZE_CHILD_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BILEVELIZE_CHILD_HEAP 0
#endif
#endif
#ifndef BILEVELIZE_CHILD_HEAP
#define BILEVELIZE_CHILD_HEAP 1
#endif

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

#if !BILEVELIZE_CHILD_HEAP
void ready_child_heap() {}
void use_child_heap() {}
#else
void ready_child_heap() {
  // A heap mapped by another process (this one's parent, before it forked this one) is that
  // process's, shared with its other children: this process maps one of its own.
  if (heap_base != nullptr && heap_owner != getpid()) {
    munmap(heap_base, kChildHeapBytes);
    heap_base = nullptr;
    heap_used = false;
    heap_backed = 0;
  }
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
#endif

// The allocator. Each block of the child heap has a head before it: its size, and where the
// heap's top was before it, so that the last block freed gives its room back. Blocks freed in
// another order keep their room until no block is left, when the whole heap is free again. A
// block that does not fit comes from the C library, and each block goes back where it came from.
#if BILEVELIZE_CHILD_HEAP
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

struct BlockHead {
  std::size_t size;
  char* top_before;
  std::uintptr_t mark;  // kLiveBlock while the block is given out
};
// What a live block's head holds besides its size: a value of its own address, so that a block
// freed twice, or a pointer into the heap that is no block, is told (the C library aborts alike).
constexpr std::uintptr_t kLiveBlock = 0x6c697665626c6f63;

// The child heap in the child: [start, end), set by use_child_heap only.
char* heap_start = nullptr;
char* heap_end = nullptr;
char* heap_top = nullptr;           // the first byte not given to a block
char* heap_highest_top = nullptr;   // the highest top so far: above it, the heap is all zeros
char* last_block = nullptr;         // the block given last, while it is live
std::size_t live_blocks = 0;

bool from_child_heap(const void* block) {
  return block >= static_cast<const void*>(heap_start) && block < static_cast<const void*>(heap_end);
}

BlockHead& head_of(void* block) { return static_cast<BlockHead*>(block)[-1]; }

// The head of `block`, a pointer into the heap, which must be a live block: the child aborts
// otherwise.
BlockHead& live_head(void* block) {
  BlockHead& head = head_of(block);
  if (head.mark != (kLiveBlock ^ reinterpret_cast<std::uintptr_t>(block))) std::abort();
  return head;
}

// A block of `size` bytes aligned to `alignment` (a power of two, 16 or more) from the child
// heap; nullptr when it is not in use, the block is small, or it does not fit.
void* heap_block(std::size_t size, std::size_t alignment) {
  if (heap_start == nullptr || size < kChildHeapSmallest) return nullptr;
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(heap_top) + sizeof(BlockHead);
  const std::uintptr_t start = (top + alignment - 1) & ~std::uintptr_t(alignment - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(heap_end);
  if (start > end || size > end - start) return nullptr;
  char* block = reinterpret_cast<char*>(start);
  head_of(block) = {size, heap_top, kLiveBlock ^ start};
  heap_top = block + size;
  if (heap_top > heap_highest_top) heap_highest_top = heap_top;
  last_block = block;
  ++live_blocks;
  return block;
}

void free_heap_block(void* block) {
  live_head(block).mark = 0;
  if (--live_blocks == 0) {
    heap_top = heap_start;
  } else if (block == last_block) {
    heap_top = head_of(block).top_before;
  }
  if (block == last_block) last_block = nullptr;
}

// The C library's malloc_usable_size, for its own blocks.
std::size_t library_usable_size(void* block) {
  using UsableSize = std::size_t (*)(void*);
  static UsableSize usable_size =
      reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  return usable_size != nullptr ? usable_size(block) : 0;
}

}  // namespace

void use_child_heap() {
  if (heap_base == nullptr || RUNNING_ON_VALGRIND) return;
  if (heap_backed > 0) madvise(heap_base, heap_backed, MADV_POPULATE_WRITE);
  heap_start = static_cast<char*>(heap_base);
  heap_end = heap_start + kChildHeapBytes;
  heap_top = heap_start;
  heap_highest_top = heap_start;
}

extern "C" {

void* malloc(std::size_t size) {
  void* block = heap_block(size, 16);
  return block != nullptr ? block : __libc_malloc(size);
}

void free(void* block) {
  if (from_child_heap(block)) {
    free_heap_block(block);
  } else {
    __libc_free(block);
  }
}

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  // Above the highest top so far, the heap is still as cleared: only below it can a block be
  // dirty.
  char* const cleared_from = heap_highest_top;
  char* block = static_cast<char*>(heap_block(count * size, 16));
  if (block == nullptr) return __libc_calloc(count, size);
  if (block < cleared_from)
    std::memset(block, 0, std::min(std::size_t(cleared_from - block), count * size));
  return block;
}

void* realloc(void* block, std::size_t size) {
  if (!from_child_heap(block)) {
    if (block == nullptr) return malloc(size);
    return __libc_realloc(block, size);
  }
  BlockHead& head = live_head(block);
  char* start = static_cast<char*>(block);
  if (block == last_block && size <= std::size_t(heap_end - start)) {
    // The last block grows or shrinks in place.
    head.size = size;
    heap_top = start + size;
    if (heap_top > heap_highest_top) heap_highest_top = heap_top;
    return block;
  }
  if (size <= head.size) return block;
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, head.size);
  free_heap_block(block);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  if (alignment >= 16 && (alignment & (alignment - 1)) == 0 && alignment <= kPage) {
    void* block = heap_block(size, alignment);
    if (block != nullptr) return block;
  }
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* got = memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

void* valloc(std::size_t size) { return memalign(kPage, size); }

void* pvalloc(std::size_t size) { return memalign(kPage, (size + kPage - 1) / kPage * kPage); }

std::size_t malloc_usable_size(void* block) {
  if (from_child_heap(block)) return live_head(block).size;
  return block != nullptr ? library_usable_size(block) : 0;
}

}  // extern "C"
#endif
