#include "platform/fault_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace kv::platform {

bool unblockFaultSignals() {
  sigset_t faults;
  sigemptyset(&faults);
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigaddset(&faults, signal_number);
  const int error = ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace kv::platform
