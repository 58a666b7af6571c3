// Whether the process runs under valgrind, which must be told apart: it runs no filtered process,
// must see every block the allocator hands out, knows no pidfd, and runs code far slower.
#ifndef BILEVELIZE_TOOL_UNDER_VALGRIND_H
#define BILEVELIZE_TOOL_UNDER_VALGRIND_H

// RUNNING_ON_VALGRIND: non-zero under valgrind, from valgrind's own header where it is installed;
// 0 where it is not (a build without it cannot have been meant to run under it).
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#endif  // BILEVELIZE_TOOL_UNDER_VALGRIND_H
