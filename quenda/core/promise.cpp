#include "quenda/core/promise.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

struct PromiseGroup {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
};

PromiseGroup& group() {
  // Never destroyed: promises may settle while static objects go away at exit.
  static auto* instance = new PromiseGroup;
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

void promiseGroupEnter() {
  auto& g = group();
  std::lock_guard lock(g.mutex);
  ++g.count;
}

void promiseGroupLeave() {
  auto& g = group();
  std::lock_guard lock(g.mutex);
  if (--g.count == 0) g.empty.notify_all();
}

}  // namespace detail

QNDError makePromiseError(long code) { return QNDError(kVLPPromiseErrorDomain, code); }

platform::Executor& defaultPromiseQueue() {
  std::lock_guard lock(defaultQueueMutex());
  platform::Executor*& slot = defaultQueueSlot();
  if (!slot) slot = new platform::SerialQueue("com.velloran.VLPPromises.default");  // lives for the process
  return *slot;
}

void setDefaultPromiseQueue(platform::Executor& queue) {
  std::lock_guard lock(defaultQueueMutex());
  defaultQueueSlot() = &queue;
}

bool waitForPromises(double seconds) {
  auto& g = group();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, seconds)));
  std::unique_lock lock(g.mutex);
  return g.empty.wait_until(lock, deadline, [&] { return g.count <= 0; });
}

}  // namespace kv::quenda

#include "quenda/core/promise_combine.h"

namespace kv::quenda {

platform::Executor& awaitQueue() {
  static auto* queue = new platform::ConcurrentQueue("com.velloran.VLPPromises.Await", 2);  // lives for the process
  return *queue;
}

}  // namespace kv::quenda
