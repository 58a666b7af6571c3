// The encodings of what travels between the folder command and its hosts, and the plumbing of
// pipes and processes both sides use.
#include "tool/host_wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <iterator>
#include <vector>

#include "tool/interruption.h"

namespace {

// Turns bytes into hex and base64 and back, reads the fields of a record from a stream within
// fixed bounds, and runs the child processes and private folders of a run. Children are started by
// start_program and entered by note_run_child in a fixed table, which the handler
// end_noted_children walks when an ending signal comes. A caller blocks the ending signals, starts
// and notes the child, then restores the mask, so that the handler finds it. The actions saved
// when the handler is installed are what it calls on to, and what a forked child puts back.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a base64 digit, -1 for the bytes outside the alphabet.
struct Base64Values {
  int of[256];
  // "=" keeps -1 like any byte outside the alphabet, so whoever uses the table has to deal with
  // padding first.
  Base64Values() {
    std::fill(std::begin(of), std::end(of), -1);
    for (int digit = 0; digit < 64; ++digit) of[(unsigned char)kBase64Digits[digit]] = digit;
  }
};

// strchr also finds the terminating NUL, which would pass for the digit 16 without the test.
// Uppercase digits give -1.
int hex_value(char digit) {
  const char* at = std::strchr(kHexDigits, digit);
  return digit != '\0' && at != nullptr ? int(at - kHexDigits) : -1;
}

// The children that an ending signal ends first, for the handler.
constexpr int kChildrenNoted = 64;
// A pid of 0 marks a free slot, and the group flag at the same index counts only while the pid is
// set.
volatile sig_atomic_t noted_pids[kChildrenNoted];
volatile sig_atomic_t noted_groups[kChildrenNoted];
// In the order of kEndingSignals: the same index must be used to save an action, call it and
// restore it.
struct sigaction actions_before[3];
// Set when an ending signal, once the children are ended, is only noted (run_stopped_by).
volatile sig_atomic_t only_note_the_stop = 0;
volatile sig_atomic_t stopped_by_signal = 0;

// Only the nanoseconds are set, so the value must stay under one second. An interrupted sleep is
// not taken up again.
void pause_a_little(long nanoseconds) {
  timespec wait = {0, nanoseconds};
  nanosleep(&wait, nullptr);
}

// Sends `signal_number` to each noted child, and to its whole group where it has one of its
// own when `groups`.
void signal_noted(int signal_number, bool groups) {
  for (int at = 0; at < kChildrenNoted; ++at) {
    const pid_t pid = pid_t(noted_pids[at]);
    // A negative pid addresses the whole process group. The test above keeps out 0, which would
    // send the signal to this process's own group.
    if (pid > 0) kill(groups && noted_groups[at] ? -pid : pid, signal_number);
  }
}

// Ends the noted children: SIGTERM twice, half a second apart (GNU parallel starts no job after
// the first, and ends its jobs after the second, which leaves a job just started the time to
// clean up on its host), then a wait of up to ten seconds for them to clean up, then SIGKILL for
// what is left of them and of their groups.
void end_noted_children(int signal_number) {
  signal_noted(SIGTERM, false);
  pause_a_little(500000000);
  signal_noted(SIGTERM, false);
  for (int tick = 0; tick < 100; ++tick) {
    bool left = false;
    for (int at = 0; at < kChildrenNoted; ++at) {
      const pid_t pid = pid_t(noted_pids[at]);
      if (pid <= 0) continue;
      // 0 means still running. The pid (reaped here) and -1 (no longer a child to wait for) both
      // count as gone.
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        left = true;
      } else {
        // The end of a group's leader does not end its other members. The slot is then cleared, so
        // that the last SIGKILL passes over it.
        if (noted_groups[at]) kill(-pid, SIGKILL);
        noted_pids[at] = 0;
      }
    }
    if (!left) break;
    pause_a_little(100000000);
  }
  signal_noted(SIGKILL, true);
  if (only_note_the_stop) {
    stopped_by_signal = signal_number;
    return;
  }
  for (int index = 0; index < 3; ++index) {
    if (kEndingSignals[index] != signal_number) continue;
    const struct sigaction& before = actions_before[index];
    // A handler set with SA_SIGINFO takes three arguments and cannot be called through sa_handler,
    // so it is passed over.
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN &&
        !(before.sa_flags & SA_SIGINFO)) {
      before.sa_handler(signal_number);
    }
  }
  // The signal is blocked while this handler runs, so the one raised here waits until the handler
  // returns and then ends the process by the default action.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

std::string hex_encode(const std::string& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // The cast matters where char is signed: byte 0xe9 must give the indices 14 and 9, "e9", not a
    // negative one.
    hex.push_back(kHexDigits[(unsigned char)byte >> 4]);
    hex.push_back(kHexDigits[(unsigned char)byte & 15]);
  }
  return hex;
}

bool hex_decode(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    const int high = hex_value(hex[at]), low = hex_value(hex[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(char(high * 16 + low));
  }
  return true;
}

std::string base64_encode(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    // Up to three bytes fill 24 bits from the top, missing ones left zero. "Hi" is 0x486900, whose
    // digits 18, 6 and 36 give "SGk" and then "=".
    std::uint32_t group = std::uint32_t((unsigned char)bytes[at]) << 16;
    if (left > 1) group |= std::uint32_t((unsigned char)bytes[at + 1]) << 8;
    if (left > 2) group |= (unsigned char)bytes[at + 2];
    text.push_back(kBase64Digits[group >> 18]);
    text.push_back(kBase64Digits[(group >> 12) & 63]);
    text.push_back(left > 1 ? kBase64Digits[(group >> 6) & 63] : '=');
    text.push_back(left > 2 ? kBase64Digits[group & 63] : '=');
  }
  return text;
}

bool base64_decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  static const Base64Values values;
  bytes.reserve(bytes.size() + text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Only the last group may be padded; elsewhere "=" has the value -1 and fails. In "ab=c" the
    // padding counts as 1, which leaves the "=" among the digits to be refused.
    const int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    std::uint32_t group = 0;
    for (int digit = 0; digit < 4; ++digit) {
      const int value = digit >= 4 - padding ? 0 : values.of[(unsigned char)text[at + digit]];
      if (value < 0) return false;
      group = group << 6 | std::uint32_t(value);
    }
    // Each conversion to char keeps the low eight bits of what is shifted down. One "=" drops the
    // last byte, two drop the last two.
    bytes.push_back(char(group >> 16));
    if (padding < 2) bytes.push_back(char(group >> 8));
    if (padding < 1) bytes.push_back(char(group));
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure, so that the loop cannot turn without progress. A
    // partial write goes on from `done`.
    if (wrote <= 0) return false;
    done += std::size_t(wrote);
  }
  return true;
}

bool read_all(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, std::size_t(got));
  }
  close(fd);
  return true;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A child that end_noted_children has already reaped is no longer there to wait for, so this
  // gives -1 for it and its exit status is lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Rounds up to whole groups of three, as base64_encode does: 0 gives 0, 1 gives 4, 4 gives 8.
std::uint64_t base64_length(std::uint64_t size) { return (size + 2) / 3 * 4; }

bool is_relative_image_name(const std::string& name) {
  if (name.empty() || name.size() > kLongestName || name.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    // An empty part is also what a leading slash ("/a"), a trailing one ("a/") or a doubled one
    // gives, so this test alone keeps absolute names out.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == name.size()) return true;
    start = slash + 1;
  }
}

bool WireReader::field(std::string& text, std::size_t longest, const char* allowed, char end) {
  text.clear();
  for (;;) {
    const int next = getc_unlocked(stream_);
    if (next == EOF) return false;
    // Tested before the length, so that a field of exactly `longest` bytes is taken once its end
    // follows.
    if (next == (unsigned char)end && !text.empty()) return true;
    // NUL is tested apart because strchr would find it at the end of `allowed`. Only the byte
    // refused goes back; those of the field before it stay read.
    if (next == 0 || std::strchr(allowed, next) == nullptr || text.size() == longest) {
      std::ungetc(next, stream_);
      return false;
    }
    text.push_back(char(next));
  }
}

bool WireReader::number(std::uint64_t& value, std::uint64_t most, char end) {
  std::string digits;
  // Nineteen digits stay below 2^64, so strtoull cannot overflow. A leading zero is refused, which
  // leaves each number one spelling: "0" passes, "07" does not.
  if (!field(digits, 19, "0123456789", end) || (digits.size() > 1 && digits[0] == '0'))
    return false;
  value = std::strtoull(digits.c_str(), nullptr, 10);
  return value <= most;
}

bool WireReader::byte(char wanted) {
  const int next = getc_unlocked(stream_);
  if (next == (unsigned char)wanted) return true;
  if (next != EOF) std::ungetc(next, stream_);
  return false;
}

// On a pipe this waits until a byte comes or the last writer closes.
bool WireReader::at_end() {
  const int next = getc_unlocked(stream_);
  if (next == EOF) return true;
  std::ungetc(next, stream_);
  return false;
}

void WireReader::skip_line() { skip_past('\n'); }

bool WireReader::skip_past(char wanted) {
  for (int next; (next = getc_unlocked(stream_)) != EOF;) {
    if (next == (unsigned char)wanted) return true;
  }
  return false;
}

bool WireReader::base64_piece(std::uint64_t length, std::string& bytes) {
  static const Base64Values values;
  std::string text(length, '\0');
  for (std::uint64_t at = 0; at < length; ++at) {
    const int next = getc_unlocked(stream_);
    if (next == EOF) return false;
    // `next` is 0 to 255 here, so it can index the table. Padding passes at any place, and
    // base64_decode judges where it stands.
    if (values.of[next] < 0 && next != '=') {
      std::ungetc(next, stream_);
      return false;
    }
    text[at] = char(next);
  }
  // base64_decode appends, so the piece before must go first.
  bytes.clear();
  return base64_decode(text, bytes);
}

pid_t start_program(const std::vector<std::string>& command, int input_fd, bool with_errors,
                    int& output_fd, bool own_group) {
  int output[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile, where a copy of the
  // writing end would hold back the end of the output. The copies dup2 makes below lack the flag
  // and outlive the exec.
  if (pipe2(output, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(input_fd >= 0 ? input_fd : nothing, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(with_errors ? output[1] : nothing, STDERR_FILENO);
    // Must come before the mask is lifted: until execvp the child still has the parent's handler
    // and table, and a waiting signal would make it end its siblings. It also undoes ignored
    // signals, which an exec would keep.
    for (int signal_number : kEndingSignals) signal(signal_number, SIG_DFL);
    // Started while the ending signals wait (block_ending_signals), the program takes them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> arguments;
    for (const std::string& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "bilevelize-folder: cannot run %s: %s\n", arguments[0],
                 std::strerror(errno));
    // _exit runs none of the parent's exit handlers and flushes none of its buffered output, both
    // of which the fork copied.
    _exit(127);
  }
  if (pid > 0 && own_group) setpgid(pid, pid);  // whichever of the two runs first
  // While the parent held this end, a reader of the output would never see it end.
  close(output[1]);
  output_fd = pid > 0 ? output[0] : -1;
  if (pid < 0) close(output[0]);
  return pid;
}

void end_run_children_on_termination_signals() {
  for (int index = 0; index < 3; ++index) {
    sigaction(kEndingSignals[index], nullptr, &actions_before[index]);
    // A signal ignored from the start, as under nohup, stays ignored.
    if (actions_before[index].sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = end_noted_children;
    // All signals wait while the handler runs, so a second ending signal cannot break into the
    // cleanup.
    sigfillset(&action.sa_mask);
    // Where the handler returns (stop_softly_after_ending_run_children), reads and waits go on.
    action.sa_flags = SA_RESTART;
    sigaction(kEndingSignals[index], &action, nullptr);
  }
}

void stop_softly_after_ending_run_children() { only_note_the_stop = 1; }

int run_stopped_by() { return stopped_by_signal; }

void block_ending_signals(sigset_t& previous) {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
}

// A forked child inherits the handler and the table of its siblings, so without this an ending
// signal sent to it alone would end them too.
void leave_run_children_to_parent() {
  // The temporary files that wait here are the parent's, to place or remove; never this child's.
  forget_pending_temporaries();
  only_note_the_stop = 0;
  for (int index = 0; index < 3; ++index) {
    if (actions_before[index].sa_handler != SIG_IGN)
      sigaction(kEndingSignals[index], &actions_before[index], nullptr);
  }
}

void note_run_child(pid_t pid, bool group) {
  for (int at = 0; at < kChildrenNoted; ++at) {
    if (noted_pids[at] != 0) continue;
    noted_groups[at] = group;
    // Set last: the handler takes a slot as live once its pid is not 0, and must then find the
    // group flag right.
    noted_pids[at] = pid;
    return;
  }
}

void forget_run_child(pid_t pid) {
  for (int at = 0; at < kChildrenNoted; ++at) {
    if (noted_pids[at] == pid) noted_pids[at] = 0;
  }
}


std::string temporary_folder() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

int make_private_folder(const std::string& prefix, std::string& path, const std::string& parent) {
  path = (parent.empty() ? temporary_folder() : parent) + "/" + prefix + "XXXXXX";
  // mkdtemp writes the name it chose over the X's, in `path` itself, and gives access to this user
  // alone.
  if (mkdtemp(path.data()) == nullptr) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    rmdir(path.c_str());
    return -1;
  }
  return fd;
}

void for_each_entry(int folder_fd, const std::function<void(const char* name)>& visit) {
  // closedir closes the descriptor it was given, so the listing works on a copy and the caller's
  // stays open.
  const int listing = dup(folder_fd);
  DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  // The copy shares the descriptor's place in the listing: from the start.
  rewinddir(folder);
  while (const dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      visit(entry->d_name);
  }
  closedir(folder);
}

void remove_abandoned_folders(int temporary_fd, const std::string& prefix) {
  const time_t now = time(nullptr);
  for_each_entry(temporary_fd, [&](const char* name) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
    const int fd = openat(temporary_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (fd < 0) return;
    // The lock is tried last, so that only a folder old enough and this user's is ever locked
    // here. It is held through the removal, until the close below.
    if (fstat(fd, &status) == 0 && status.st_uid == getuid() &&
        now - status.st_mtime > kAbandonedFolderSeconds && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_tree(temporary_fd, name);
    }
    close(fd);
  });
}

void remove_tree(int parent_fd, const char* name) {
  // Files and links go at once. A folder makes this fail and is emptied below; an entry already
  // gone counts as removed.
  if (unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return;
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // From here the listing owns `fd` and closedir closes it. Each level of nesting keeps one
    // descriptor open.
    if (DIR* folder = fdopendir(fd)) {
      while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          remove_tree(dirfd(folder), entry->d_name);
      }
      closedir(folder);
    } else {
      close(fd);
    }
  }
  // Succeeds only on an emptied folder. A failure is not reported, so what could not be removed
  // stays.
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}
