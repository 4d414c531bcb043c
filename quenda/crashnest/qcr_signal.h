#pragma once

// The POSIX signal handlers of the crash reporter: SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV,
// SIGSYS and SIGTRAP (kQCRSignalHandledSignals), on the alternate stack of the thread that
// crashed where it has one.
//
// The handler claims the crash (one record per process), writes the "signal" section and the
// process (QCRHandler) into "signal.qcrrecord", then puts the handlers that were installed
// before ours back and calls the previous handler of this signal once, directly. Then the
// process must end as it would have without us:
// - a fault of the program (si_code > 0) returns, which runs the faulting instruction again
//   under the action now in place;
// - a signal sent with kill, tgkill, sigqueue or raise (si_code <= 0; abort() is one of them)
//   would not come again by returning: it is raised again, with the default action where the
//   previous handler has already run.
//
// The "signal" section: "code" is the signal's si_code as a signed number (SI_TKILL is -6);
// "address" is the faulting address, and 0 for a signal that was sent rather than caused
// (si_code <= 0), which has none.
//
// A stack overflow can be recorded only on a thread with an alternate signal stack, and a new
// thread starts without one. The C library offers no hook at thread creation, so this module
// defines pthread_create itself and the executable exports it (the link option of the
// kv_crashnest target): the dynamic linker binds every call made through a PLT, the program's and
// those of every library it loads (libstdc++'s std::thread, GLib and GStreamer, Qt, Avahi), to
// the first definition in the global scope, the executable's. It starts the thread on a routine
// that gives it a stack of its own (QCRThreadInstallAlternateStack: 256 KiB above a guard page,
// unmapped when the thread ends), unblocks the synchronous fault signals (a thread started while
// its creator blocked every signal takes that mask; platform/fault_signals.h) and then runs the
// caller's routine; the thread itself is made by
// the C library's pthread_create (dlsym RTLD_NEXT). Unversioned, the definition also stands in for
// the versioned references older libraries make. Not reached: the C library's own helper threads
// (which it starts without going through a PLT), threads made with clone() directly, and
// libraries that bind their calls to themselves (-Bsymbolic, RTLD_DEEPBIND). Sanitizer builds,
// whose run-time defines pthread_create itself, leave it alone.
//
// While one thread records, our handler stays in place, so that a second thread's crash does not
// end the process halfway through the record: that thread waits (bounded) for the recording
// thread to end the process, and otherwise ends it with _exit(1), writing nothing. A fault of the
// recording thread inside its own handler puts the default actions back and ends the process
// with that fault.

#include <signal.h>

#include <functional>

#include "quenda/crashnest/qcr_context.h"

namespace kv::quenda {

// How long a second crashing thread waits for the thread recording the first crash.
inline constexpr unsigned kQCRSignalSecondCrashWaitMilliseconds = 5000;
// How long it waits for a claim to be followed by a recording thread (none follows a claim made
// elsewhere, such as a crash path that records nothing).
inline constexpr unsigned kQCRSignalClaimGraceMilliseconds = 100;

// Removes an old "signal.qcrrecord" and installs the handlers, keeping the previous actions in
// `state`. Not for crash time.
void QCRSignalInitialize(QCRSignalState* state);
void QCRSignalHandler(int signal_number, siginfo_t* info, void* machine_context);
// Every handled signal back to its default action; SIGABRT only when asked.
void QCRSignalSafeRemoveHandlers(bool include_abort);
// Puts the previous handlers back (after setting all seven to default) and, for `signal_number`
// (never for -1), calls its previous handler function with the information and the context.
// True when every reinstallation succeeded.
bool QCRSignalSafeInstallPreexistingHandlers(const QCRSignalState* state, int signal_number, siginfo_t* info,
                                             void* machine_context);
void QCRSignalEnumerateHandledSignals(const std::function<void(int index, int signal_number)>& block);
// "SIGILL", "SIGTRAP", "SIGABRT", "SIGFPE", "SIGBUS", "SIGSEGV", "SIGSYS"; "UNKNOWN" otherwise.
const char* QCRSignalNameLookup(int signal_number);
// "ABORT" for SIGABRT; null for every other signal.
const char* QCRSignalCodeNameLookup(int signal_number);
// Start-up check: warns on standard error for each handled signal whose handler is not ours
// (and in the SDK log when a debugger is attached).
void QCRSignalCheckHandlers();

}  // namespace kv::quenda
