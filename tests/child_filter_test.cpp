// The filter embedded in the tool is the program that libseccomp makes of the child's rules on
// this architecture, instruction for instruction: the build step cannot have gone stale or
// described another machine.
#include <gtest/gtest.h>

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
