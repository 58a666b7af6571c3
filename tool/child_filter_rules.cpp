// The child's filter rules, built with libseccomp, and the program it makes of them.
#include "tool/child_filter_rules.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tool/child_filter.h"

#if !defined(__x86_64__)
#error "The child's filter rules are written for x86_64's system calls only."
#endif

namespace {

// Where the filter looks among a call's arguments: the descriptor of read, write, lseek, fstat
// and the like, and the process of prlimit64 (0: the caller); the protection and the descriptor of
// mmap (the protection of mprotect too).
constexpr unsigned kDescriptorArgument = 0;
constexpr unsigned kProcessArgument = 0;
constexpr unsigned kProtectionArgument = 2;
constexpr unsigned kMapDescriptorArgument = 4;
constexpr scmp_datum_t kThisProcess = 0;
// The descriptor argument of mmap for memory of the allocator's: -1, as a 32-bit int.
constexpr scmp_datum_t kNoDescriptor = 0xffffffff;
constexpr scmp_datum_t kIntBits = 0xffffffff;

// libseccomp's API level that the program is built for: the kernel can kill the whole process.
constexpr unsigned kApiLevel = 3;
// libseccomp's optimisation level that lays the calls out as a binary tree.
constexpr std::uint32_t kBinaryTree = 2;

// A condition on argument `argument` of a call: equal to `value` once masked by `mask`.
scmp_arg_cmp argument_is(unsigned argument, scmp_datum_t value,
                         scmp_datum_t mask = ~scmp_datum_t(0)) {
  scmp_arg_cmp condition;
  condition.arg = argument;
  condition.op = SCMP_CMP_MASKED_EQ;
  condition.datum_a = mask;
  condition.datum_b = value;
  return condition;
}

bool allow(scmp_filter_ctx filter, int call) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

bool allow(scmp_filter_ctx filter, int call, scmp_arg_cmp condition) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition) == 0;
}

bool allow(scmp_filter_ctx filter, int call, scmp_arg_cmp first, scmp_arg_cmp second) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 2, first, second) == 0;
}

bool refuse(scmp_filter_ctx filter, int call, int error) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(std::uint32_t(error)), call, 0) == 0;
}

// Adds every rule to `filter`, whose default is to kill the process.
bool add_rules(scmp_filter_ctx filter) {
  const scmp_arg_cmp on_input = argument_is(kDescriptorArgument, kChildInputFd);
  const scmp_arg_cmp not_executable = argument_is(kProtectionArgument, 0, PROT_EXEC);
  // Memory of the allocator's (no descriptor: -1, an int), or the input read-only.
  const scmp_arg_cmp anonymous = argument_is(kMapDescriptorArgument, kNoDescriptor, kIntBits);
  const scmp_arg_cmp of_input = argument_is(kMapDescriptorArgument, kChildInputFd, kIntBits);
  const scmp_arg_cmp read_only = argument_is(kProtectionArgument, 0, PROT_EXEC | PROT_WRITE);
  bool built =
      allow(filter, SCMP_SYS(read), on_input) && allow(filter, SCMP_SYS(pread64), on_input) &&
      allow(filter, SCMP_SYS(lseek), on_input) && allow(filter, SCMP_SYS(fstat), on_input) &&
      allow(filter, SCMP_SYS(write), argument_is(kDescriptorArgument, kChildStandardOutputFd)) &&
      allow(filter, SCMP_SYS(write), argument_is(kDescriptorArgument, kChildErrorChannelFd)) &&
      allow(filter, SCMP_SYS(mmap), not_executable, anonymous) &&
      allow(filter, SCMP_SYS(mmap), read_only, of_input) &&
      allow(filter, SCMP_SYS(mprotect), not_executable) &&
      allow(filter, SCMP_SYS(prlimit64), argument_is(kProcessArgument, kThisProcess));
  // The input's size comes by the fstat call (descriptor_status); every call that names a path
  // fails, newfstatat included: it ignores its descriptor for an absolute path, and a filter
  // cannot read the path.
  for (int call : {SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat),
                   SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2)}) {
    built = built && refuse(filter, call, EPERM);
  }
  for (int call :
       {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(futex),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(clock_gettime), SCMP_SYS(sysinfo),
        SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    built = built && allow(filter, call);
  }
  for (int call :
       {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(fork),
        SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(execve), SCMP_SYS(execveat)}) {
    built = built && refuse(filter, call, EPERM);
  }
  // Questions about the terminal and the executable's name: only the sanitizers' reports ask them.
  built = built && refuse(filter, SCMP_SYS(ioctl), ENOTTY) &&
          refuse(filter, SCMP_SYS(readlink), EPERM) && refuse(filter, SCMP_SYS(readlinkat), EPERM);
  // Newer C libraries try clone3 first and fall back to clone when the kernel lacks it.
  return built && refuse(filter, SCMP_SYS(clone3), ENOSYS);
}

}  // namespace

scmp_filter_ctx build_child_filter_rules() {
  if (seccomp_api_set(kApiLevel) != 0) return nullptr;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return nullptr;
  // Calls sorted into a binary tree rather than tested one after the other: when the filter is
  // installed, the kernel runs it once for every call number to find those it always allows,
  // which a list makes several times slower; and every call the child makes is judged sooner.
  // A call made as another architecture (x86's 32-bit calls, say) kills the process too: the
  // rules name x86_64's call numbers only.
  if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, kBinaryTree) != 0 ||
      seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      !add_rules(filter)) {
    seccomp_release(filter);
    return nullptr;
  }
  return filter;
}

std::string export_child_filter_program() {
  scmp_filter_ctx filter = build_child_filter_rules();
  if (filter == nullptr) return std::string();
  const int fd = memfd_create("child_filter", MFD_CLOEXEC);
  std::string program;
  if (fd >= 0 && seccomp_export_bpf(filter, fd) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        program.clear();
        break;
      }
      program.append(buffer, std::size_t(got));
    }
  }
  if (fd >= 0) close(fd);
  seccomp_release(filter);
  if (program.size() % sizeof(sock_filter) != 0) program.clear();
  return program;
}
