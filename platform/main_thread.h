#pragma once

#ifndef KV_THREAD_CHECKS
#define KV_THREAD_CHECKS 1
#endif

namespace kv::platform {

inline constexpr bool kThreadChecks = KV_THREAD_CHECKS != 0;

// The main-loop check. The timed logic (peer, session, capture control, account service, frame
// hand-off) keeps its state unlocked because every call into it comes on the main loop's thread.
// The public entry points check that: KV_ASSERT_MAIN_THREAD() logs the caller and aborts when
// called on another thread than the one marked as the main loop's. The check is in every build
// that runs tests, whatever its optimisation; only a build that ships leaves it out
// (KV_THREAD_CHECKS=OFF in CMake, the `release` preset), and kThreadChecks says which it is.
//
// Before any thread is marked, every thread passes (unit tests that drive a manual loop on their
// own thread need no set-up). markMainThread() is called by the run loop that owns the thread.
void markMainThread();
bool isMainThread();
[[noreturn]] void mainThreadViolation(const char* function, const char* file, int line);

}  // namespace kv::platform

#if !KV_THREAD_CHECKS
#define KV_ASSERT_MAIN_THREAD() ((void)0)
#else
#define KV_ASSERT_MAIN_THREAD()                                                          \
  do {                                                                                   \
    if (!::kv::platform::isMainThread())                                                 \
      ::kv::platform::mainThreadViolation(__func__, __FILE__, __LINE__);                 \
  } while (false)
#endif
