#pragma once

// Ordering that ThreadSanitizer cannot see by itself. GLib and GStreamer hand our objects to
// their own threads (a promise's change function, a signal on a streaming thread, a buffer's
// free function) through locks inside libraries that are not instrumented, so an object built on
// one thread and used on another looks like a race. The handing thread calls handOver(object)
// right before giving it away; the receiving thread calls takeOver(object) before its first use.
// Both compile to nothing outside a ThreadSanitizer build.

#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_HANDOFF_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_HANDOFF_TSAN 1
#endif
#endif

#ifdef KV_THREAD_HANDOFF_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kv::platform {

// Everything this thread did so far happens before what follows takeOver(object) elsewhere.
inline void handOver([[maybe_unused]] const void* object) {
#ifdef KV_THREAD_HANDOFF_TSAN
  __tsan_release(const_cast<void*>(object));
#endif
}

// Takes over what the thread that called handOver(object) did before it.
inline void takeOver([[maybe_unused]] const void* object) {
#ifdef KV_THREAD_HANDOFF_TSAN
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace kv::platform

#undef KV_THREAD_HANDOFF_TSAN
