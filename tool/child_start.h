// The decoding child's start: its descriptors, environment, signals and privileges set before any
// byte of the input is parsed, its limits and filter, its work, and what it hands over.
#ifndef BILEVELIZE_TOOL_CHILD_START_H
#define BILEVELIZE_TOOL_CHILD_START_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "tool/decode_context.h"
#include "tool/huge_pages.h"

// The work the child does: decodes `input` (called `path` in messages) in `context`, which holds
// the child's limits, its stop for a looping decoder, the memory measured before the limits, and
// its output: context.make_output gives a bitmap in the memory shared with the parent (at most
// one, owned by the sandbox). Returns the threshold (-1..254) when that bitmap is complete, without
// printing it; nothing after printing why the file was refused. threshold_into_output
// (tool/decode_and_render.h) is the tool's.
using ConfinedWork = std::optional<int> (*)(const char* path, std::FILE* input,
                                            const DecodeContext& context);

// How the child exits when it ends without an outcome in the hand-over block (or with one:
// kChildEnded).
constexpr int kChildEnded = 0;
constexpr int kChildStoppedLoopingDecoder = 3;
constexpr int kChildLostItsDescriptors = 4;
constexpr int kChildOutlivedParent = 5;

// Runs in the child that fork just made, and never returns: confines it (its descriptors, signals,
// core dumps, environment, limits, capabilities and filter), runs `work` on `input`
// (called `path` in messages) with its output in `shared` (`shared_size` bytes shared with the
// parent: the hand-over block, then the output's bits), and exits with kChildEnded after filling
// in the hand-over block, or with another kChild* status when it cannot start. `errors_fd`
// becomes its standard error; `parent` is the pid of the parent (a child that outlived it ends);
// `memory` is what memory_available says in the parent at the fork, which is what it would say
// in the child, and `huge_pages` what read_huge_page_room says there.
[[noreturn]] void run_child(const char* path, std::FILE* input, ConfinedWork work, void* shared,
                            std::size_t shared_size, int errors_fd, pid_t parent,
                            std::uint64_t memory, const HugePageRoom& huge_pages);

// For tests: `probe`, when not nullptr, runs in each later child right before its filter is
// installed, once every other step of its confinement has been taken (descriptors, environment,
// signal mask, core dumps, limits, capabilities), so that it can report on standard output what
// the child holds; it may still open files. The tool sets none.
void set_confinement_probe(void (*probe)());

#endif  // BILEVELIZE_TOOL_CHILD_START_H
