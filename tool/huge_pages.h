// Transparent huge pages for the two large bitmaps, where the system grants them on request.
// Faulting a large bitmap in 4 KiB at a time costs more than decoding some formats; 2 MiB pages
// take a 512th of the faults and of the TLB misses that follow. Only whole 2 MiB pages inside a
// block are asked for, so that no page is made resident that the block would not touch anyway.
#ifndef BILEVELIZE_HUGE_PAGES_H
#define BILEVELIZE_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

// Asks for huge pages on the whole 2 MiB pages inside [start, start + bytes). Returns false when
// the range holds none, or the system refuses (no transparent huge pages, or a policy of never).
// Does no harm either way: the range keeps its ordinary pages.
bool advise_huge_pages(void* start, std::size_t bytes);

// Readies the heap so that the next allocation of about `bytes` bytes (the bitmap a decoder is
// about to allocate and clear) lands on huge pages: from now on large blocks come from the heap
// rather than from mappings of their own, a block of that size is taken, advised and given
// back, and freed heap memory is kept. Does nothing for blocks too small to gain. For a process
// that decodes one image and ends: the heap is not given back to the system until then.
void offer_huge_pages_for_bitmap(std::uint64_t bytes);

#endif  // BILEVELIZE_HUGE_PAGES_H
