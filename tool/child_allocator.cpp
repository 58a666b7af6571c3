// The allocator of the decoding child: large blocks from the child heap, everything else from the
// C library, each block given back where it came from.
#include "tool/child_allocator.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tool/child_heap.h"

#if !BILEVELIZE_CHILD_HEAP
void serve_large_blocks_from(void*, std::size_t) {}
#else
// Each block of the child heap has a head before it: its size, and where the heap's top was
// before it, so that the last block freed gives its room back. Blocks freed in another order keep
// their room until no block is left, when the whole heap is free again. A block that does not fit
// comes from the C library.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t kAllocatorPage = 4096;

struct BlockHead {
  std::size_t size;
  char* top_before;
  std::uintptr_t mark;  // kLiveBlock while the block is given out
};
// What a live block's head holds besides its size: a value of its own address, so that a block
// freed twice, or a pointer into the heap that is no block, is told (the C library aborts alike).
constexpr std::uintptr_t kLiveBlock = 0x6c697665626c6f63;

// The child heap in the child: [start, end), set by serve_large_blocks_from only.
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

void serve_large_blocks_from(void* start, std::size_t size) {
  heap_start = static_cast<char*>(start);
  heap_end = heap_start + size;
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
  if (alignment >= 16 && (alignment & (alignment - 1)) == 0 && alignment <= kAllocatorPage) {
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

void* valloc(std::size_t size) { return memalign(kAllocatorPage, size); }

void* pvalloc(std::size_t size) {
  // A size that cannot be rounded up to whole pages fails, as the C library's does.
  if (size > SIZE_MAX - (kAllocatorPage - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  return memalign(kAllocatorPage, (size + kAllocatorPage - 1) / kAllocatorPage * kAllocatorPage);
}

std::size_t malloc_usable_size(void* block) {
  if (from_child_heap(block)) return live_head(block).size;
  return block != nullptr ? library_usable_size(block) : 0;
}

}  // extern "C"
#endif
