// The decoding child's filter, embedded at build time, and its installation.
#include "tool/child_filter.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace {

// One constant array serves both functions below, which point into it and take its length without
// copying.
const sock_filter kProgram[] = {
#include "child_filter_program.inc"
};

static_assert(sizeof kProgram / sizeof kProgram[0] <= BPF_MAXINSNS, "a filter the kernel takes");

}  // namespace

ChildFilterProgram embedded_child_filter() {
  return ChildFilterProgram{kProgram, sizeof kProgram / sizeof kProgram[0]};
}

bool install_child_filter() {
  sock_fprog program;
  // Cannot truncate: the assertion above caps the count at BPF_MAXINSNS, 4096.
  program.len = static_cast<unsigned short>(sizeof kProgram / sizeof kProgram[0]);
  // The field is not const, but the kernel only reads the instructions.
  program.filter = const_cast<sock_filter*>(kProgram);
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}
