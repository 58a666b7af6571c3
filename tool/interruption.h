// What the tool cleans up when SIGINT, SIGTERM or SIGHUP ends it: the decoding child, the
// saver's temporary file, and the temporary files of saves still to be put in place. The process
// then ends as the signal would have ended it.
#ifndef BILEVELIZE_INTERRUPTION_H
#define BILEVELIZE_INTERRUPTION_H

#include <signal.h>
#include <sys/types.h>

// The signals that end the tool and the folder command from outside, each handled alike.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// From now on, SIGINT, SIGTERM and SIGHUP kill the child noted by note_decoding_child, remove the
// file noted by hold_temporary_name, restore the signal's default action and raise it again. Call
// once, early in main.
void clean_up_on_termination_signals();

// From now on, SIGINT, SIGTERM and SIGHUP stop the process softly instead: the handler kills the
// child noted by note_decoding_child (and any noted later), notes the signal for stop_signal and
// returns, removing nothing; the process then finishes the save under way, puts in place what it
// has finished, removes the rest and ends with end_as_signalled. Call after
// clean_up_on_termination_signals.
void stop_softly_on_termination_signals();

// The ending signal that asked a soft stop, or 0 while none has.
int stop_signal();

// Ends the process as `signal_number` would (its default action), whatever its handler.
[[noreturn]] void end_as_signalled(int signal_number);

// The child that decodes now (`pid` > 0), or none (`pid` 0). Only the handler reads it.
void note_decoding_child(pid_t pid);

// Copies `name_template` (a mkstemp template) into storage that the handler can read without
// allocating, notes it as the temporary file to remove, and returns that storage for mkstemp to
// fill in. nullptr, noting nothing, when the template is longer than the storage.
char* hold_temporary_name(const char* name_template);

// The noted temporary file is gone or renamed: the handler no longer removes it.
void forget_temporary_name();

// Adds `name` (a file in the folder open as `folder_fd`, which stays open while noted) to the
// temporary files that the handler removes, besides the one of hold_temporary_name: the files of
// saves that wait to be put in place. Every name noted until forget_pending_temporaries is in
// the same folder. False, noting nothing, when there is no memory to note it in.
bool note_pending_temporary(int folder_fd, const char* name);

// The noted pending temporary files are gone or renamed: the handler no longer removes them.
void forget_pending_temporaries();

#endif  // BILEVELIZE_INTERRUPTION_H
