// The confined half of a run. Decoding, the gate, the threshold and the rendering run in a child
// process that may use memory, read its already-open input, write standard output and exit, and
// nothing else: a decoder that a file subverts can open no file, start no program and reach no
// network, and one that crashes, loops or runs away with memory ends only the child.
#ifndef BILEVELIZE_SANDBOX_H
#define BILEVELIZE_SANDBOX_H

#include <FreeImage.h>

#include <cstddef>
#include <cstdio>

// The 1-bit result of a confined run, handed over in memory shared with the child.
struct ConfinedResult {
  FIBITMAP* image = nullptr;  // black-and-white palette, the source's resolution; wraps `shared`
  void* shared = nullptr;     // the shared memory the child rendered into
  std::size_t shared_size = 0;
};

// The work the child does: decodes `input` (called `path` in messages) and, when it can be
// thresholded, renders it into the bitmap from make_confined_output. Returns true when that bitmap
// is complete, false after printing why the file was refused.
using ConfinedWork = bool (*)(const char* path, std::FILE* input);

// Opens `path` and runs `work` on it in a child process under the filter and the limits. True when
// the child completed its output: `result` then holds it, and the caller releases it with
// release_confined_result. False when the file cannot be opened or the child refused it (either
// way the line saying why has been printed), or when the child ended in any other way (a signal,
// the filter, a limit, an unexpected exit): the file is then taken for damaged and this prints
// "File \"<path>\" not found.". Where the kernel refuses the filter, the child runs with the
// process isolation and the limits only.
bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result);

// Releases what run_confined handed over; safe on an empty result.
void release_confined_result(ConfinedResult& result);

// For the child's work: a 1-bit bitmap of `width` x `height` in the memory shared with the parent.
// It stays owned by the sandbox (do not unload it). nullptr when it cannot be had, or outside a
// confined child.
FIBITMAP* make_confined_output(unsigned width, unsigned height);

#endif  // BILEVELIZE_SANDBOX_H
