// The sanitizer build's reading of the decoding child's standard error; in any other build this
// file compiles to nothing.
#include "tool/sanitizer_reports.h"

#if BILEVELIZE_SANITIZER_REPORTS
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>

#include "tool/hand_over.h"

namespace {

// The kind of one stack frame of a report: the project's code, a library, or a runtime (C, C++,
// sanitizer, fuzzer, dynamic loader), whose frames only carry out a call. The child cannot start
// a symbolizer, so a frame of `program` without a source line is the project's too, unless it is
// one of the runtime's entries that some toolchains link into the program.
enum class FrameKind { kOwn, kLibrary, kRuntime };
FrameKind kind_of_frame(const std::string& frame, const std::string& program) {
  static const std::regex own_source(
      "[/ (](tool|binarisation|fuzz|tests)/[^ ():]+\\.(cpp|h):[0-9]+");
  static const std::regex shared_object("\\.so[.0-9]*(\\+0x[0-9a-f]+)?\\)");
  static const std::regex runtime_object(
      "libc\\.so|libstdc\\+\\+|libgcc_s|libm\\.so|ld-linux|libclang_rt|libasan|libubsan");
  static const std::regex runtime_entry(
      " in _*(interceptor_|asan_|sanitizer_|ubsan_|lsan_|fuzzer::)");
  if (std::regex_search(frame, own_source)) return FrameKind::kOwn;
  if (std::regex_search(frame, shared_object)) {
    return std::regex_search(frame, runtime_object) ? FrameKind::kRuntime : FrameKind::kLibrary;
  }
  if (!program.empty() && frame.find("(" + program + "+0x") != std::string::npos &&
      !std::regex_search(frame, runtime_entry)) {
    return FrameKind::kOwn;
  }
  return FrameKind::kRuntime;
}

}  // namespace

std::string program_path() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, std::size_t(length)) : std::string();
}

void note_confinement_gaps(std::uint32_t gaps) {
  if (gaps & kGapCapabilities)
    std::fputs("bilevelize: the decoding child kept capabilities\n", stderr);
  if (gaps & kGapNewPrivileges)
    std::fputs("bilevelize: the decoding child could still gain privileges\n", stderr);
  if (gaps & kGapFilter)
    std::fputs("bilevelize: the decoding child ran without its filter\n", stderr);
}

bool sanitizer_report_is_own(const std::string& report, const std::string& program) {
  static const std::regex start("ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:");
  static const std::regex wild_jump("SEGV on unknown address (0x[0-9a-f]+) \\(pc (0x[0-9a-f]+)");
  static const std::regex frame_line("^ *#[0-9]+ ");
  enum class Section { kNone, kAccess, kOwner, kSkip } section = Section::kNone;
  bool wild = false, library_above = false;
  std::optional<FrameKind> access, owner;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (section == Section::kNone) {
      if (!std::regex_search(line, start)) continue;
      section = Section::kAccess;
      wild = std::regex_search(line, match, wild_jump) && match[1] == match[2];
      // UBSan checks only instrumented code, names where it found the fault and may print no
      // stack: that place is the innermost frame.
      if (line.find("runtime error:") != std::string::npos &&
          kind_of_frame(line, program) == FrameKind::kOwn) {
        access = FrameKind::kOwn;
      }
    } else if (std::regex_search(line, frame_line)) {
      const FrameKind kind = kind_of_frame(line, program);
      if (kind == FrameKind::kRuntime || section == Section::kSkip) continue;
      if (section == Section::kAccess) {
        if (!access) {
          access = kind;
        } else if (kind == FrameKind::kLibrary) {
          library_above = true;
        }
      } else if (section == Section::kOwner && !owner) {
        owner = kind;
      }
    } else if (line.find("allocated by thread") != std::string::npos) {
      section = Section::kOwner;
    } else if (line.find("freed by thread") != std::string::npos) {
      section = Section::kSkip;
    }
  }
  if (wild || !access || *access == FrameKind::kLibrary) return false;
  return !(library_above && owner != FrameKind::kOwn);
}
#endif
