// The filter embedded in the tool is the program that libseccomp makes of the child's rules on
// this architecture, instruction for instruction: the build step cannot have gone stale or
// described another machine.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "tool/child_filter.h"
#include "tool/child_filter_rules.h"

TEST(ChildFilter, EmbeddedProgramIsWhatLibseccompBuildsFromTheRulesHere) {
  const std::string built = export_child_filter_program();
  ASSERT_FALSE(built.empty());
  const ChildFilterProgram embedded = embedded_child_filter();
  ASSERT_EQ(embedded.count * sizeof(sock_filter), built.size());
  for (std::size_t i = 0; i < embedded.count; ++i) {
    sock_filter expected;
    std::memcpy(&expected, built.data() + i * sizeof expected, sizeof expected);
    const sock_filter& got = embedded.instructions[i];
    EXPECT_TRUE(got.code == expected.code && got.jt == expected.jt && got.jf == expected.jf &&
                got.k == expected.k)
        << "instruction " << i;
  }
}

// The program's first two instructions load the calling architecture and go to the end (kill)
// unless it is x86_64: the only architecture whose calls the rules name, so that a call made
// through another ABI's numbers (a 32-bit int 0x80 call, say) is never judged by x86_64's rules.
TEST(ChildFilter, EmbeddedProgramKillsEveryCallNotMadeAsX86_64) {
  const ChildFilterProgram embedded = embedded_child_filter();
  ASSERT_GE(embedded.count, 2u);
  const sock_filter& load = embedded.instructions[0];
  const sock_filter& compare = embedded.instructions[1];
  EXPECT_EQ(load.code, BPF_LD | BPF_W | BPF_ABS);
  EXPECT_EQ(load.k, offsetof(seccomp_data, arch));
  EXPECT_EQ(compare.code, BPF_JMP | BPF_JEQ | BPF_K);
  EXPECT_EQ(compare.k, std::uint32_t(AUDIT_ARCH_X86_64));
  EXPECT_EQ(compare.jt, 0u);
  ASSERT_LT(2u + compare.jf, embedded.count);
  const sock_filter& mismatch = embedded.instructions[2u + compare.jf];
  EXPECT_EQ(mismatch.code, BPF_RET | BPF_K);
  EXPECT_EQ(mismatch.k, std::uint32_t(SECCOMP_RET_KILL_PROCESS));
}
