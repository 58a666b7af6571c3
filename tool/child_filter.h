// The seccomp filter of the decoding child. Its rules are written with libseccomp, which a build
// step (tool/make_child_filter.cpp) compiles once into a BPF program that is embedded in the
// tool; the child only hands that program to the kernel. So no run pays for libseccomp's
// compilation, and the tool does not load libseccomp at all.
//
// The filter lets the child use memory, read, seek and map its input (descriptor 3) read-only,
// write standard output and its error channel, lower its own limits, and exit; any other call
// kills it, except that opening a file, asking about a path or starting a program fails with an
// error (the sanitizer runtimes try all three when they report).
#ifndef BILEVELIZE_CHILD_FILTER_H
#define BILEVELIZE_CHILD_FILTER_H

#include <linux/filter.h>

#include <cstddef>

// The descriptors that the filter lets the child use, where the sandbox puts them.
constexpr int kChildStandardOutputFd = 1;
constexpr int kChildErrorChannelFd = 2;
constexpr int kChildInputFd = 3;

// The embedded program: `count` instructions for the architecture the tool was built for.
struct ChildFilterProgram {
  const sock_filter* instructions;
  std::size_t count;
};
ChildFilterProgram embedded_child_filter();

// Installs the embedded filter on the calling thread, which must already have given up gaining
// privileges (PR_SET_NO_NEW_PRIVS). False when the kernel refuses it (an old kernel, or a
// container that forbids seccomp): the thread then runs on without a filter.
bool install_child_filter();

#endif  // BILEVELIZE_CHILD_FILTER_H
