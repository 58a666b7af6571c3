// The handler of the signals that end the tool from outside. It does only what is safe inside a
// signal handler: kill, unlink, unlinkat, sigaction and raise, on values set beforehand.
#include "tool/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t decoding_child = 0;
volatile sig_atomic_t temporary_name_held = 0;
char temporary_name[4096];

// Set by stop_softly_on_termination_signals; the signal that asked the stop.
volatile sig_atomic_t stopping_softly = 0;
volatile sig_atomic_t soft_stop_signal = 0;

// The pending temporary files: their folder, and their names one after another, each ending in
// a null byte. The handler reads only `used` bytes of the block it finds; a block is filled
// before it is published, and a larger one replaces it (the old one freed after the switch:
// the handler, which interrupts this thread, sees one or the other, whole).
struct PendingNames {
  std::size_t capacity;
  volatile std::size_t used;
};
// The names, right after the block's header.
char* names_of(const PendingNames* block) {
  return const_cast<char*>(reinterpret_cast<const char*>(block + 1));
}
PendingNames* volatile pending_names = nullptr;
volatile sig_atomic_t pending_folder = -1;

void remove_pending_temporaries() {
  const PendingNames* block = pending_names;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (block == nullptr || pending_folder < 0) return;
  const std::size_t used = block->used;
  std::atomic_signal_fence(std::memory_order_acquire);
  for (std::size_t at = 0; at < used;) {
    unlinkat(int(pending_folder), names_of(block) + at, 0);
    while (at < used && names_of(block)[at] != '\0') ++at;
    ++at;
  }
}

void end_cleanly(int signal_number) {
  if (stopping_softly) soft_stop_signal = signal_number;
  // The stop is noted before the child is read: a child noted after this reads the stop.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const pid_t child = decoding_child;
  if (child > 0) kill(child, SIGKILL);
  if (stopping_softly) return;
  if (temporary_name_held) {
    // The name was complete before the flag was set (hold_temporary_name's fence).
    std::atomic_signal_fence(std::memory_order_acquire);
    unlink(temporary_name);
  }
  remove_pending_temporaries();
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Blocked while this handler runs, the signal is delivered, now with its default action, as
  // soon as the handler returns.
  raise(signal_number);
}

}  // namespace

void clean_up_on_termination_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = end_cleanly;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits until the first has cleaned up.
  for (int signal_number : kEndingSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kEndingSignals) {
    struct sigaction previous;
    // A signal that the caller's shell ignores (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void note_decoding_child(pid_t pid) {
  decoding_child = pid;
  // Noted before whatever comes next (the wait that reaps the child, the save) can begin.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A child started after a soft stop was asked, which the handler could not see, ends too.
  if (pid > 0 && soft_stop_signal != 0) kill(pid, SIGKILL);
}

void stop_softly_on_termination_signals() { stopping_softly = 1; }

int stop_signal() { return soft_stop_signal; }

void end_as_signalled(int signal_number) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

char* hold_temporary_name(const char* name_template) {
  const std::size_t length = std::strlen(name_template);
  if (length >= sizeof temporary_name) return nullptr;
  temporary_name_held = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(temporary_name, name_template, length + 1);
  // The copy is complete before the handler can see the flag: a plain copy may otherwise be
  // moved past a volatile store.
  std::atomic_signal_fence(std::memory_order_release);
  temporary_name_held = 1;
  return temporary_name;
}

void forget_temporary_name() { temporary_name_held = 0; }

bool note_pending_temporary(int folder_fd, const char* name) {
  const std::size_t length = std::strlen(name) + 1;
  PendingNames* block = pending_names;
  const std::size_t used = block != nullptr ? block->used : 0;
  if (block != nullptr && block->capacity - used >= length) {
    std::memcpy(names_of(block) + used, name, length);
    // The name is complete before the handler can count it.
    std::atomic_signal_fence(std::memory_order_release);
    block->used = used + length;
  } else {
    const std::size_t capacity = std::max<std::size_t>(2 * (used + length), 4096);
    auto* larger =
        static_cast<PendingNames*>(std::malloc(sizeof(PendingNames) + capacity));
    if (larger == nullptr) return false;
    larger->capacity = capacity;
    if (used > 0) std::memcpy(names_of(larger), names_of(block), used);
    std::memcpy(names_of(larger) + used, name, length);
    larger->used = used + length;
    std::atomic_signal_fence(std::memory_order_release);
    pending_folder = folder_fd;
    pending_names = larger;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::free(block);
  }
  return true;
}

void forget_pending_temporaries() {
  PendingNames* block = pending_names;
  pending_names = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_folder = -1;
  std::free(block);
}
