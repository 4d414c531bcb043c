/*
 * Installs the crash reporter's handlers, records one crash into the signal file and then hands
 * the signal on to whatever was installed before. QCRSignalInitialize fills a QCRSignalState with
 * the previous actions, indexed like kQCRSignalHandledSignals. At crash time QCRSignalHandler
 * reads the shared qcrContext, claims the crash, stores its thread id as the recording thread and
 * writes the record. QCRSignalSafeInstallPreexistingHandlers then restores the saved actions.
 * Outside sanitizer builds, a pthread_create definition wraps each new thread's routine so that it
 * starts with an alternate stack and the fault signals unblocked.
 */
#include "quenda/crashnest/qcr_signal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/fault_signals.h"
#include "platform/log.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_handler.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_process.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// The error's description without the locale, which strerror may consult: safe in a handler.
const char* errorText(int error) {
  // A null answer falls back to a fixed text, so callers can pass the result straight to a %s
  // format.
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

// sa_handler and sa_sigaction share storage, so this also recognises a three-argument handler
// installed with SA_SIGINFO.
bool isHandlerFunction(const struct sigaction& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Each call is one step of the waits in endSecondCrash, which count steps rather than reading a
// clock.
void sleepOneMillisecond() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

// A second crash while another thread records: wait for that thread to end the process.
[[noreturn]] void endSecondCrash() {
  // Both loops share `waited`, so the whole wait is at most kQCRSignalSecondCrashWaitMilliseconds
  // steps, of which at most kQCRSignalClaimGraceMilliseconds go to waiting for the claim. For
  // example, if recordingThread is set after 30 steps, the second loop runs until it clears or
  // `waited` reaches 5000. With no writable context both loops are skipped and the process exits
  // at once.
  QCRWritableContext* writable = qcrContext.writable;
  unsigned waited = 0;
  // The thread that claimed the crash says it records just after its claim.
  for (; writable != nullptr && writable->recordingThread.load() == 0 && waited < kQCRSignalClaimGraceMilliseconds;
       ++waited) {
    sleepOneMillisecond();
  }
  for (; writable != nullptr && writable->recordingThread.load() != 0 && waited < kQCRSignalSecondCrashWaitMilliseconds;
       ++waited) {
    sleepOneMillisecond();
  }
  ::_exit(1);
}

// Without siginfo only errno and time are written, so the number, code, address and names are
// absent rather than zero; time is wall-clock seconds from time().
void writeSignalSection(QCRFile* file, int signal_number, const siginfo_t* info, int saved_errno) {
  QCRFileWriteSectionStart(file, "signal");
  QCRFileWriteHashStart(file);
  if (info != nullptr) {
    QCRFileWriteHashEntryUint64(file, "number", static_cast<std::uint64_t>(signal_number));
    // A signal someone sent (kill, tgkill, sigqueue, abort: a code of 0 or below) has no fault
    // address: the word where a fault's address would be holds the sender's pid.
    const bool sent = info->si_code <= 0;
    QCRFileWriteHashEntryInt64(file, "code", info->si_code);
    QCRFileWriteHashEntryUint64(file, "address", sent ? 0 : reinterpret_cast<std::uintptr_t>(info->si_addr));
    QCRFileWriteHashEntryString(file, "name", QCRSignalNameLookup(signal_number));
    QCRFileWriteHashEntryString(file, "code_name", QCRSignalCodeNameLookup(signal_number));
  }
  QCRFileWriteHashEntryUint64(file, "errno", static_cast<std::uint64_t>(saved_errno));
  QCRFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(::time(nullptr)));
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

}  // namespace

const char* QCRSignalNameLookup(int signal_number) {
  switch (signal_number) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    default: return "UNKNOWN";
  }
}

const char* QCRSignalCodeNameLookup(int signal_number) { return signal_number == SIGABRT ? "ABORT" : nullptr; }

// The index passed to the block is the position in kQCRSignalHandledSignals, the same index as
// previousActions and hasPreviousAction in QCRSignalState.
void QCRSignalEnumerateHandledSignals(const std::function<void(int, int)>& block) {
  for (std::size_t i = 0; i < kQCRSignalHandledSignalCount; ++i) block(static_cast<int>(i), kQCRSignalHandledSignals[i]);
}

// A null state installs nothing; a record file that is already missing (ENOENT) is not warned
// about.
void QCRSignalInitialize(QCRSignalState* state) {
  if (state == nullptr) return;
  if (state->path != nullptr && ::unlink(state->path) != 0 && errno != ENOENT) {
    QCRSDKLogWarn("Unable to reset the signal log file %s\n", std::strerror(errno));
  }
  // The alternate stack is per thread here: context set-up gave the configuring thread its own.
  struct sigaction action {};
  action.sa_sigaction = QCRSignalHandler;
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one; the empty mask
  // blocks nothing extra beyond the signal being delivered.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kQCRSignalHandledSignalCount; ++i) {
    const int signal_number = kQCRSignalHandledSignals[i];
    struct sigaction previous {};
    // The slot is cleared before installing, so a failed sigaction leaves no stale action for the
    // crash path to restore.
    state->hasPreviousAction[i] = false;
    std::memset(static_cast<void*>(&state->previousActions[i]), 0, sizeof state->previousActions[i]);
    if (::sigaction(signal_number, &action, &previous) != 0) {
      QCRSDKLogWarn("Unable to install handler for %d (%s)\n", signal_number, std::strerror(errno));
      continue;
    }
    // Only non-default actions are kept, SIG_IGN included; SIG_DFL needs no restoring, because the
    // crash path sets every signal to default first.
    if (previous.sa_handler != SIG_DFL) {
      state->previousActions[i] = previous;
      state->hasPreviousAction[i] = true;
    }
  }
}

// Uses errorText rather than strerror because this runs inside the signal handler.
void QCRSignalSafeRemoveHandlers(bool include_abort) {
  for (const int signal_number : kQCRSignalHandledSignals) {
    if (signal_number == SIGABRT && !include_abort) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      QCRSDKLogWarn("Unable to set default handler for %d (%s)\n", signal_number, errorText(errno));
    }
  }
}

bool QCRSignalSafeInstallPreexistingHandlers(const QCRSignalState* state, int signal_number, siginfo_t* info,
                                             void* machine_context) {
  // Defaults go in first, so a signal whose earlier action was SIG_DFL, and was therefore not
  // saved, also ends at default.
  QCRSignalSafeRemoveHandlers(true);
  if (state == nullptr) return false;
  // The earlier alternate stack is restored only when it was enabled and had memory. If the
  // current stack cannot be read, or this thread is running on it, the stack is left as is and
  // this is not a failure.
  if ((state->previousStack.ss_flags & SS_DISABLE) == 0 && state->previousStack.ss_sp != nullptr) {
    // A thread cannot change the alternate stack it is running on; then the stack stays.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) == 0 &&
        ::sigaltstack(&state->previousStack, nullptr) != 0) {
      QCRSDKLogWarn("Unable to setup stack %s\n", errorText(errno));
      return false;
    }
  }
  bool success = true;
  // A failed reinstallation does not stop the loop; it only makes the result false.
  for (std::size_t i = 0; i < kQCRSignalHandledSignalCount; ++i) {
    if (!state->hasPreviousAction[i]) continue;
    const int handled = kQCRSignalHandledSignals[i];
    const struct sigaction& previous = state->previousActions[i];
    if (::sigaction(handled, &previous, nullptr) != 0) {
      QCRSDKLogWarn("Unable to install handler for %d (%s)\n", handled, errorText(errno));
      success = false;
      continue;
    }
    // Only the signal being handled is passed on, and only to a handler function, with this
    // handler's information and context.
    if (handled == signal_number && isHandlerFunction(previous)) {
      previous.sa_sigaction(signal_number, info, machine_context);
    }
  }
  return success;
}

void QCRSignalHandler(int signal_number, siginfo_t* info, void* machine_context) {
  // errno is restored on every return so the interrupted code sees its own value; the saved value
  // also goes into the record.
  const int saved_errno = errno;
  errno = 0;
  QCRSDKLogWarn("Signal: %d\n", signal_number);
  const pid_t self = QCRCurrentThreadId();
  QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  const bool have_context = readonly != nullptr && writable != nullptr;

  // The fault came from this thread's own recording: returning re-runs the faulting instruction
  // under the default action, ending the process with that fault.
  if (have_context && writable->recordingThread.load() == self) {
    // A fault inside our own recording: end with it under the default action.
    QCRSignalSafeRemoveHandlers(true);
    errno = saved_errno;
    return;
  }
  // Signals are unblocked so that a fault during recording, including the same signal, reaches
  // this handler and the check above instead of being held back.
  sigset_t all;
  sigfillset(&all);
  if (::sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    QCRSDKLogWarn("Unable to unmask signals - we risk infinite recursion here\n");
  }
  if (have_context) {
    // A true answer means the crash was already claimed, so this thread never records; the
    // claiming thread stores recordingThread right after its claim, which the grace wait in
    // endSecondCrash relies on.
    if (QCRContextMarkAndCheckIfCrashed()) {
      QCRSDKLogWarn("Error: aborting signal handler because crash has already occurred");
      endSecondCrash();
    }
    writable->recordingThread.store(self);
  } else {
    // Without context nothing is recorded and there are no saved actions, so defaults go back in
    // and the fault or the re-raise below ends the process.
    QCRSignalSafeRemoveHandlers(true);
  }

  // Pointer values below kQCRMinimumValidAddress are treated as absent rather than read.
  if (reinterpret_cast<std::uintptr_t>(info) < kQCRMinimumValidAddress) info = nullptr;
  if (reinterpret_cast<std::uintptr_t>(machine_context) < kQCRMinimumValidAddress) machine_context = nullptr;
  QCRFile file;
  // The signal section comes before the process data that QCRHandler writes for this thread id and
  // machine context.
  if (have_context && readonly->signal.path != nullptr && QCRFileInitWithPath(&file, readonly->signal.path, false)) {
    writeSignalSection(&file, signal_number, info, saved_errno);
    QCRHandler(&file, self, static_cast<const ucontext_t*>(machine_context), true);
    QCRFileClose(&file);
  } else {
    QCRSDKLogWarn("Unable to open signal file\n");
  }

  if (have_context) QCRSignalSafeInstallPreexistingHandlers(&readonly->signal, signal_number, info, machine_context);

  // If the action now in place is a handler function, the previous handler has already run, so
  // default is set and tgkill ends the process instead of calling that handler a second time. The
  // signal is sent to this thread only.
  if (info != nullptr && info->si_code <= 0) {
    // Sent, not caused: returning would resume the program. Raise it again; the previous
    // handler has already had it.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && isHandlerFunction(current)) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      ::sigaction(signal_number, &fallback, nullptr);
    }
    ::syscall(SYS_tgkill, ::getpid(), self, signal_number);
  }
  errno = saved_errno;
}

// With a debugger attached, the handlers are not inspected at all.
void QCRSignalCheckHandlers() {
  if (QCRProcessDebuggerAttached()) {
    QCRSDKLogWarn(
        "Warning: The app is attached to a debugger. Crash reports are seen only after the app runs without the "
        "debugger; the README's crash reporting section tells how to force a test crash.\n");
    return;
  }
  for (const int signal_number : kQCRSignalHandledSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) {
      platform::logWarning(kQCRLogComponent, "Unable to read the handler of signal {}", QCRSignalNameLookup(signal_number));
      continue;
    }
    // Which member holds the handler depends on SA_SIGINFO. Our own handler is skipped, and the
    // name stays "none" for SIG_DFL, SIG_IGN or a symbol that cannot be resolved.
    const void* handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                                                 : reinterpret_cast<void*>(current.sa_handler);
    if (handler == reinterpret_cast<void*>(QCRSignalHandler)) continue;
    std::string symbol = "none";
    if (isHandlerFunction(current)) {
      QCRLookupFunctionPointer(handler, [&](const std::optional<std::string>& name, const std::optional<std::string>&) {
        if (name) symbol = *name;
      });
    }
    platform::logWarning(kQCRLogComponent, "The signal {} has a non-Crashnest handler ({}). This will interfere with reporting.",
                         QCRSignalNameLookup(signal_number), symbol);
  }
}

}  // namespace kv::quenda

// --- An alternate signal stack for every thread -----------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_QCR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_QCR_SANITIZED 1
#endif
#endif

#ifndef KV_QCR_SANITIZED

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Allocated by pthread_create and freed by the new thread once copied.
struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* startWithAlternateStack(void* raw) {
  // The block is copied and freed before the caller's routine runs, because that routine may never
  // return.
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  std::free(raw);
  kv::quenda::QCRThreadInstallAlternateStack();
  // A thread started while its creator blocked every signal (GLib starts its worker thread so)
  // would die of a fault without reaching the handlers.
  if (!kv::platform::unblockFaultSignals()) {
    kv::platform::logWarning(kv::quenda::kQCRLogComponent, "Unable to unblock the fault signals of a new thread");
  }
  return start.routine(start.argument);
}

// RTLD_NEXT finds the next definition after this object, the C library's. Concurrent first calls
// may each call dlsym and store the same pointer; a null result makes pthread_create answer
// EAGAIN.
PthreadCreate systemPthreadCreate() {
  static std::atomic<PthreadCreate> found{nullptr};
  PthreadCreate create = found.load(std::memory_order_acquire);
  if (create == nullptr) {
    create = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    found.store(create, std::memory_order_release);
  }
  return create;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  const PthreadCreate create = systemPthreadCreate();
  if (create == nullptr) return EAGAIN;
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  // If allocation fails, the thread is still created, only without the alternate stack and the
  // unblocking.
  if (start == nullptr) return create(thread, attributes, routine, argument);
  *start = ThreadStart{routine, argument};
  const int result = create(thread, attributes, startWithAlternateStack, start);
  // On failure the new thread never ran, so the block is freed here; on success it belongs to the
  // new thread.
  if (result != 0) std::free(start);
  return result;
}

#endif
