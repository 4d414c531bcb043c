#pragma once

namespace kv::platform {

// The main-loop check. The timed logic (peer, session, capture control, account service, frame
// hand-off) keeps its state unlocked because every call into it comes on the main loop's thread.
// A debug build checks that at the public entry points: KV_ASSERT_MAIN_THREAD() logs the caller
// and aborts when called on another thread than the one marked as the main loop's. Release builds
// compile the check away.
//
// Before any thread is marked, every thread passes (unit tests that drive a manual loop on their
// own thread need no set-up). markMainThread() is called by the run loop that owns the thread.
void markMainThread();
bool isMainThread();
[[noreturn]] void mainThreadViolation(const char* function, const char* file, int line);

}  // namespace kv::platform

#ifdef NDEBUG
#define KV_ASSERT_MAIN_THREAD() ((void)0)
#else
#define KV_ASSERT_MAIN_THREAD()                                                          \
  do {                                                                                   \
    if (!::kv::platform::isMainThread())                                                 \
      ::kv::platform::mainThreadViolation(__func__, __FILE__, __LINE__);                 \
  } while (false)
#endif
