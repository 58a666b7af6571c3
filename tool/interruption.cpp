// The handler of the signals that end the tool from outside. It does only what is safe inside a
// signal handler: kill, unlink, sigaction and raise, on values set beforehand.
#include "tool/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

volatile sig_atomic_t decoding_child = 0;
volatile sig_atomic_t temporary_name_held = 0;
char temporary_name[4096];

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

void end_cleanly(int signal_number) {
  const pid_t child = decoding_child;
  if (child > 0) kill(child, SIGKILL);
  if (temporary_name_held) {
    // The name was complete before the flag was set (hold_temporary_name's fence).
    std::atomic_signal_fence(std::memory_order_acquire);
    unlink(temporary_name);
  }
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
  for (int signal_number : kTerminationSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kTerminationSignals) {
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
