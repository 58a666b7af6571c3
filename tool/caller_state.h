// What the tool makes of the state its caller leaves it in: the standard descriptors and the
// signals it relies on are put in a known state before anything is opened or forked, so that an
// ignored SIGCHLD, a closed descriptor or a broken output pipe cannot turn a good run into a
// failure or lose a result without saying so.
#ifndef BILEVELIZE_CALLER_STATE_H
#define BILEVELIZE_CALLER_STATE_H

// Call first thing in main. Opens each closed standard descriptor (0, 1 and 2) read-only on
// /dev/null, so that no file the tool opens takes its number, and a line written to a standard
// output that was closed still fails, as it would have. Restores the default action of the
// signals that the tool and its decoding child rely on where the caller left them ignored
// (SIGCHLD, which the wait for the child needs; SIGXCPU, the child's soft CPU limit; and the
// signals of a fault: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and SIGTRAP); handlers
// already installed in this process, a sanitizer's, are left alone. Ignores SIGPIPE and SIGXFSZ, so
// that a broken pipe or a file-size limit makes a write fail instead of ending the run. Keeps the
// rest: the signal mask (the decoding child empties its own), an ignored SIGINT, SIGTERM or SIGHUP,
// the umask, the limits, the folder and the environment. False when a closed descriptor could not
// be opened.
bool take_over_from_caller();

#endif  // BILEVELIZE_CALLER_STATE_H
