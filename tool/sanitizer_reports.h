// What a sanitizer build shows of the decoding child's standard error: a sanitizer's report of a
// fault in the project's own code, and the steps of the confinement that failed.
#ifndef BILEVELIZE_TOOL_SANITIZER_REPORTS_H
#define BILEVELIZE_TOOL_SANITIZER_REPORTS_H

#include <cstdint>
#include <string>

// Builds whose child can print a sanitizer's report on its error channel.
#if defined(__SANITIZE_ADDRESS__)
#define BILEVELIZE_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define BILEVELIZE_SANITIZER_REPORTS 1
#endif
#endif
#ifndef BILEVELIZE_SANITIZER_REPORTS
#define BILEVELIZE_SANITIZER_REPORTS 0
#endif

#if BILEVELIZE_SANITIZER_REPORTS
// True when `report`, what a child printed on its error channel, is a sanitizer's report of a fault
// in the project's own code: one that scripts/fault_place.awk, where the rule is stated, calls
// "own" in its sanitizer mode. Both are checked against the same reports (tests/fault_reports).
// `program`: the executable the child ran (a frame of it without a source line is the project's
// code: the child cannot symbolize).
bool sanitizer_report_is_own(const std::string& report, const std::string& program);

// This process's executable, which the child shares: `program` for sanitizer_report_is_own.
std::string program_path();

// Says on standard error which steps of its confinement the child found failing (kGap* bits of
// tool/hand_over.h): a build that shows sanitizer reports is one where a developer looks.
void note_confinement_gaps(std::uint32_t gaps);
#endif

#endif  // BILEVELIZE_TOOL_SANITIZER_REPORTS_H
