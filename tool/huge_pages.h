// Transparent huge pages for the decoder's bitmap, where they pay. On a virtual machine whose host
// takes free 2 MiB blocks back a few seconds after they are freed, and faults a whole block in when
// it is used again, what a huge page saves (a 512th of the faults) and what it costs (a block the
// host must fault in) depend on the bitmap's size and on how the system's free memory lies.
// Measured on such a machine, freshly compacted, with its free memory in single pages on purpose,
// and as other work left it (bench/README.md): huge pages paid for an A4 page at 300 dpi (8.7 MB)
// in every state, at 64 megapixels in some states and cost up to 30% in others that the free
// blocks did not tell apart, and cost 11-47% from 256 megapixels on. Huge or not, a large
// bitmap's pages are mapped in one call before the library clears it, which spares a fault for
// each of them.
#ifndef BILEVELIZE_HUGE_PAGES_H
#define BILEVELIZE_HUGE_PAGES_H

#include <cstdint>
#include <string>

// What the system offers of transparent huge pages at a moment, read from /sys and /proc.
struct HugePageRoom {
  bool on_request = false;          // the policy hands them to memory that asks (madvise, always)
  bool to_everything = false;       // the policy hands them to all large memory (always)
  std::uint64_t huge_bytes = 0;     // the size of one huge page (2 MiB on x86-64)
  std::uint64_t free_huge = 0;     // free memory in blocks of a huge page or more, in huge pages
};

// What the system offers now: its policy (/sys/kernel/mm/transparent_hugepage/enabled) and its
// free blocks of each size (/proc/buddyinfo), read with plain system calls. For the parent
// before the fork: the decoding child may not open files. Offers nothing where they cannot be
// read.
HugePageRoom read_huge_page_room();

// The same from the texts of those files and the size of an ordinary page: `policy` as in
// .../transparent_hugepage/enabled, `huge_size` as in .../hpage_pmd_size, `free_blocks` as in
// /proc/buddyinfo (a line a zone: "Node 0, zone Normal" and the free blocks of one page, two,
// four...). Offers nothing where the sizes cannot be read.
HugePageRoom huge_page_room_of(const std::string& policy, const std::string& huge_size,
                               const std::string& free_blocks, std::uint64_t page_bytes);

// Whether a bitmap of `bytes` goes on huge pages: the policy must hand them out on request, the
// free huge blocks must hold it, and it must be of at least 8 MiB (a smaller one holds at most
// three whole huge pages) and less than 32 MiB.
bool bitmap_pays_on_huge_pages(std::uint64_t bytes, const HugePageRoom& room);

// Readies the heap for the next allocation of about `bytes` (the bitmap a decoder is about to
// allocate and clear), where it is of at least 8 MiB: from now on large blocks come from the heap
// rather than from mappings of their own, and freed heap memory is kept; a block of that size is
// taken, advised for huge pages where bitmap_pays_on_huge_pages judges that they pay in `room`, or
// against them where they do not and the policy gives them to everything, its pages mapped in one
// call, and given back. Otherwise does nothing. For a process that decodes one image and ends.
void place_bitmap_pages(std::uint64_t bytes, const HugePageRoom& room);

#endif  // BILEVELIZE_HUGE_PAGES_H
