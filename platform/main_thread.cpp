/*
 * Keeps the main loop's thread id in an atomic, answers whether the caller runs on it, and logs
 * then aborts on a violation.
 */
#include "platform/main_thread.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/log.h"

namespace kv::platform {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void markMainThread() { g_main_thread.store(std::this_thread::get_id()); }

bool isMainThread() {
  const std::thread::id main = g_main_thread.load();
  // A default id means no thread was marked yet, so every thread passes.
  return main == std::thread::id() || main == std::this_thread::get_id();
}

void mainThreadViolation(const char* function, const char* file, int line) {
  logError("main-thread", "{} ({}:{}) was called off the main loop's thread", function, file, line);
  std::abort();
}

}  // namespace kv::platform
