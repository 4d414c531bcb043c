#pragma once

// The synchronous fault signals: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP, which the kernel
// raises on the thread whose instruction faulted, and SIGABRT, which abort() raises on the
// thread that calls it. A fault whose signal the thread blocks ends the process at once under the
// default action, past every handler: a thread that blocks every signal (as a library's poll
// loop does, to leave asynchronous signals to the main thread), or one started while every
// signal was blocked (a new thread takes its creator's mask), would crash without a report.

namespace kv::platform {

// Unblocks the synchronous fault signals on the calling thread; every other signal stays as
// it was. Async-signal-safe. False (with errno set) when the mask could not be changed.
bool unblockFaultSignals();

}  // namespace kv::platform
