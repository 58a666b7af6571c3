// The decoding child's large allocations, served from memory that the parent keeps from one child
// to the next. A fresh child's decoder otherwise takes its bitmap and buffers as fresh pages, which
// the kernel must find, clear and map one by one (about 2,500 for an A4 page, a sixth of the
// page's whole cost), and frees again at the child's exit. Here a parent that runs image after
// image (want_child_heap) maps two child heaps once, shared with each child it forks, and gives
// each child one of them, cleared of what the child before it wrote there; the child unmaps the
// other, so that no child ever sees another image's memory; the pages themselves stay. While one
// child decodes in one heap, the parent reads in the other what the child before handed over
// (tool/sandbox.h) and then clears it. In the
// child, the allocator (tool/child_allocator.h) takes every block of kChildHeapSmallest bytes or
// more from the child heap while it has room, and everything else from the C library.
// start_confined (tool/sandbox.h) readies the heap, run_child (tool/child_start.h) puts it to use.
// A build with AddressSanitizer keeps the sanitizer's own allocator and goes without the child
// heap; so does a child under valgrind, which must see every block.
#ifndef BILEVELIZE_TOOL_CHILD_HEAP_H
#define BILEVELIZE_TOOL_CHILD_HEAP_H

#include <cstddef>

// Blocks this large or larger come from the child heap; smaller ones, which the C library keeps
// in pages it has already, do not.
constexpr std::size_t kChildHeapSmallest = std::size_t(128) << 10;
// The child heap's size: an A4 page at 600 dpi with its decoder's buffers fits. Only the pages
// that a child touched take memory, and they stay the process's until it ends.
constexpr std::size_t kChildHeapBytes = std::size_t(64) << 20;

// Where the child heap is: the one that ready_child_heap readied last, which the child it forks
// uses (and, once that child has ended, holds what it handed over); nothing (nullptr, 0) until
// ready_child_heap has mapped one, and in a build without it.
struct ChildHeap {
  void* base = nullptr;
  std::size_t size = 0;
};
ChildHeap child_heap();

// Makes this process one that forks decoding child after decoding child (a folder job, a test of
// the heap): from then on ready_child_heap maps and clears the child heaps. Without it,
// ready_child_heap does nothing and the child allocates as usual: a heap that serves a single
// child saves nothing, and would keep the bitmap off the huge pages that tool/huge_pages.h
// chooses for it.
void want_child_heap();

// In the parent, before each fork, once want_child_heap was called in this process (nothing
// before): readies one of this process's two child heaps for the next child, one that holds
// nothing (hold_child_heap), and makes it child_heap(). Each is mapped at its first use in this
// process (a heap inherited from its own parent is left to that one), shared with the children to
// come (nothing when it cannot be mapped, or in a build without it); one that a child used since
// it was last cleared is cleared first, whatever that child did to it: every page that is backed
// is set to zeros, and every page that is not is given back.
void ready_child_heap();

// In the parent, once the child that used child_heap() has ended: keeps that heap as it is, for
// what the child handed over in it, until give_back_child_heap; the next child gets the other.
void hold_child_heap();

// In the parent: clears the held heap at `base` now (as ready_child_heap would before its next
// child), so that the next child that gets it finds it ready. Nothing when `base` is no heap of
// this process's.
void give_back_child_heap(const void* base);

// Bytes of this process's address space that the child heaps take: 0 until ready_child_heap has
// mapped one. The child's address-space limits count them as part of what it may use.
std::size_t child_heap_mapped_bytes();

// Bytes of this process's child heaps that the next child unmaps (use_child_heap): every heap's
// but child_heap()'s. What that child may use is measured without them.
std::size_t child_heap_bytes_left_by_child();

// In the child, before its filter: unmaps every child heap but its own, so that it never sees what
// another child left or handed over; maps its own heap's cleared pages in one call (instead of a
// fault a page, where the kernel has the call), and from then on serves large blocks from it.
// Nothing but the unmapping when there is no child heap for it.
void use_child_heap();

#endif  // BILEVELIZE_TOOL_CHILD_HEAP_H
