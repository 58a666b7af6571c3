// Transparent huge pages kept off in the decoding child. On a virtual machine whose host takes
// freed 2 MiB blocks back, a huge page costs the host's fault of the whole block the first time
// it is touched: measured here, huge pages never made a decode of 16 to 256 megapixels cheaper
// in interleaved runs, and made those of 32 megapixels and more 7-14% dearer (bench/).
// Ordinary pages cost the same whatever the host does.
#ifndef BILEVELIZE_HUGE_PAGES_H
#define BILEVELIZE_HUGE_PAGES_H

// Keeps every later mapping of this process on ordinary pages, even where the system's policy
// gives huge pages to every process (`always`); the setting is inherited by a child and cannot
// be taken back under the decoding child's filter. False when the kernel does not know the
// setting (before Linux 3.15): the system's policy then holds, which by default hands huge pages
// only to memory that asks for them, and the tool asks for none.
bool keep_off_huge_pages();

#endif  // BILEVELIZE_HUGE_PAGES_H
