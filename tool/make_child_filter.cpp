// Build step: compiles the decoding child's filter rules (tool/child_filter_rules.cpp) with
// libseccomp into a BPF program, and writes it as C++ source for tool/child_filter.cpp to embed.
// It describes the architecture it runs on, which is the one the tool is built for.
//   Usage: make_child_filter <output file>
#include <linux/filter.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tool/child_filter_rules.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: make_child_filter <output file>\n", stderr);
    return 2;
  }
  const std::string program = export_child_filter_program();
  if (program.empty()) {
    std::fputs("make_child_filter: libseccomp could not build the filter\n", stderr);
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fputs("// Made by make_child_filter from tool/child_filter_rules.cpp: do not edit.\n", out);
  for (std::size_t at = 0; at < program.size(); at += sizeof(sock_filter)) {
    sock_filter instruction;
    std::memcpy(&instruction, program.data() + at, sizeof instruction);
    std::fprintf(out, "{0x%04x, %u, %u, 0x%08x},\n", unsigned(instruction.code),
                 unsigned(instruction.jt), unsigned(instruction.jf), unsigned(instruction.k));
  }
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  return std::fclose(out) == 0 && written ? 0 : 1;
}
