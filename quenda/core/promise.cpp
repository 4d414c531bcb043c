/*
 * Holds the process-wide state behind promises: a WorkCount that counts pending promises and
 * queued callbacks, the default executor slot guarded by a mutex, and a concurrent queue for
 * awaits. detail's enter and leave calls and waitForPromises all go through the same group. Every
 * object here is allocated once and never freed, so it stays usable at exit.
 */
#include "quenda/core/promise.h"

#include <mutex>

#include "platform/work_count.h"
#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

platform::WorkCount& group() {
  // Never destroyed: promises may settle while static objects go away at exit.
  static auto* instance = new platform::WorkCount;
  return *instance;
}

std::mutex& defaultQueueMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

platform::Executor*& defaultQueueSlot() {
  static platform::Executor* slot = nullptr;
  return slot;
}

}  // namespace

namespace detail {

void promiseGroupEnter() { group().enter(); }

void promiseGroupLeave() { group().leave(); }

}  // namespace detail

QNDError makePromiseError(long code) { return QNDError(kVLPPromiseErrorDomain, code); }

platform::Executor& defaultPromiseQueue() {
  std::lock_guard lock(defaultQueueMutex());
  platform::Executor*& slot = defaultQueueSlot();
  // The queue is created on first request unless setDefaultPromiseQueue ran before. A later
  // replacement only changes the slot and leaves this queue allocated.
  if (!slot) slot = new platform::SerialQueue("com.velloran.VLPPromises.default");  // lives for the process
  return *slot;
}

void setDefaultPromiseQueue(platform::Executor& queue) {
  std::lock_guard lock(defaultQueueMutex());
  defaultQueueSlot() = &queue;
}

// Passes the timeout straight to the group that every enter and leave updates.
bool waitForPromises(double seconds) { return group().waitUntilNone(seconds); }

}  // namespace kv::quenda

#include "quenda/core/promise_combine.h"

namespace kv::quenda {

platform::Executor& awaitQueue() {
  static auto* queue = new platform::ConcurrentQueue("com.velloran.VLPPromises.Await", 2);  // lives for the process
  return *queue;
}

}  // namespace kv::quenda
