// The rules of the decoding child's filter, in libseccomp's terms. Only the build step that
// embeds the filter (tool/make_child_filter.cpp) and the test that checks the embedded program
// against them use libseccomp; the tool itself does not.
#ifndef BILEVELIZE_CHILD_FILTER_RULES_H
#define BILEVELIZE_CHILD_FILTER_RULES_H

#include <seccomp.h>

#include <string>

// A new libseccomp filter, for the architecture this code runs on, that holds every rule of the
// child's filter (tool/child_filter.h), with its calls laid out as a binary tree. The caller releases it with seccomp_release. nullptr when
// libseccomp cannot build it. It is built for libseccomp's API level 3 whatever the running
// kernel supports, so that the program is the same on every build machine of an architecture.
scmp_filter_ctx build_child_filter_rules();

// The BPF program that libseccomp makes of those rules, as raw bytes (struct sock_filter after
// struct sock_filter, in this machine's byte order). Empty on failure.
std::string export_child_filter_program();

#endif  // BILEVELIZE_CHILD_FILTER_RULES_H
