// The allocator that the decoding child puts in front of the C library's: this process's malloc,
// free, calloc, realloc, malloc_usable_size and the aligned allocations, which take every block
// of kChildHeapSmallest bytes or more from the child heap (tool/child_heap.h) once
// serve_large_blocks_from has been called, while it has room, and every other block from the C
// library. Until then, and in a build without the child heap, every call goes to the C library.
#ifndef BILEVELIZE_TOOL_CHILD_ALLOCATOR_H
#define BILEVELIZE_TOOL_CHILD_ALLOCATOR_H

#include <cstddef>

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

// From now on, large blocks come from the `size` bytes at `start` (zeros, never handed out
// before). Called once, by use_child_heap in the decoding child; nothing in a build without it.
void serve_large_blocks_from(void* start, std::size_t size);

#endif  // BILEVELIZE_TOOL_CHILD_ALLOCATOR_H
