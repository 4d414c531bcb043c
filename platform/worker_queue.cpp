#include "platform/worker_queue.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> next_executor_id{1};
thread_local std::uint64_t current_executor_id = 0;

// Which thread runs which queue, for readers that may not allocate or lock (a crash handler).
// A thread claims a free entry (tid 0 → its id) when it starts, after writing the label, and
// frees it when it ends.
constexpr std::size_t kLabelCapacity = 128;
struct QueueThread {
  std::atomic<pid_t> tid{0};
  char label[kLabelCapacity];
};
constexpr std::size_t kQueueThreadCount = 256;
QueueThread queue_threads[kQueueThreadCount];

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

QueueThread* registerQueueThread(const std::string& label) {
  const pid_t self = currentThreadId();
  for (QueueThread& entry : queue_threads) {
    pid_t expected = 0;
    // A placeholder id while the label is written, so that no reader sees half of it.
    if (!entry.tid.compare_exchange_strong(expected, -1)) continue;
    const std::size_t length = std::min(label.size(), kLabelCapacity - 1);
    std::memcpy(entry.label, label.data(), length);
    entry.label[length] = '\0';
    entry.tid.store(self, std::memory_order_release);
    return &entry;
  }
  return nullptr;
}
}  // namespace

std::string workerQueueThreadName(const std::string& label) {
  constexpr std::size_t kKernelNameLength = 15;
  if (label.size() <= kKernelNameLength) return label;
  std::size_t dot = label.rfind('.');
  std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
  if (name.size() > kKernelNameLength) return name.substr(0, kKernelNameLength);
  while (dot != std::string::npos && dot > 0) {
    const std::size_t previous = label.rfind('.', dot - 1);
    const std::size_t start = previous == std::string::npos ? 0 : previous + 1;
    if (label.size() - start > kKernelNameLength) break;
    name = label.substr(start);
    dot = previous;
  }
  return name;
}

bool workerQueueLabelOfThread(pid_t tid, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (tid <= 0) return false;
  for (const QueueThread& entry : queue_threads) {
    if (entry.tid.load(std::memory_order_acquire) != tid) continue;
    std::size_t length = 0;
    while (length + 1 < capacity && length < kLabelCapacity && entry.label[length] != '\0') {
      out[length] = entry.label[length];
      ++length;
    }
    out[length] = '\0';
    return true;
  }
  return false;
}

std::uint64_t currentExecutorID() { return current_executor_id; }

struct WorkerQueue::Core {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  // Due time, then a sequence number so equal due times keep posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed;
  std::uint64_t sequence = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  // Threads that have begun to run (and are known by the label).
  int started = 0;
  std::condition_variable started_signal;
  std::uint64_t id = next_executor_id.fetch_add(1);

  static thread_local const Core* current;

  void run() {
    current = this;
    current_executor_id = id;
    QueueThread* registered = registerQueueThread(label);
    std::unique_lock lock(mutex);
    ++started;
    started_signal.notify_all();
    for (;;) {
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.begin()->first.first <= now && !stopping) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (stopping) break;
      if (delayed.empty()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, delayed.begin()->first.first);
      }
    }
    // Delayed work that is not due yet is dropped with the queue; release it outside the lock.
    auto dropped = std::move(delayed);
    lock.unlock();
    dropped.clear();
    current = nullptr;
    current_executor_id = 0;
    if (registered != nullptr) registered->tid.store(0, std::memory_order_release);
  }
};

thread_local const WorkerQueue::Core* WorkerQueue::Core::current = nullptr;

WorkerQueue::WorkerQueue(std::string label, int thread_count) : core_(std::make_shared<Core>()) {
  core_->label = std::move(label);
  if (thread_count < 1) thread_count = 1;
  for (int i = 0; i < thread_count; ++i) {
    core_->threads.emplace_back([core = core_] { core->run(); });
    pthread_setname_np(core_->threads.back().native_handle(), workerQueueThreadName(core_->label).c_str());
  }
  // From here on every thread of the queue can be told by its label.
  std::unique_lock lock(core_->mutex);
  core_->started_signal.wait(lock, [&] { return core_->started == thread_count; });
}

WorkerQueue::~WorkerQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  const bool on_own_thread = isCurrent();
  for (auto& thread : core_->threads) {
    if (on_own_thread) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void WorkerQueue::post(Task task) {
  if (!task) return;
  // The task may let go of the queue's last owner before this returns: from the push on, only
  // the core (kept here) is touched, never the queue object.
  const std::shared_ptr<Core> core = core_;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopping) return;
    core->ready.push_back(std::move(task));
  }
  core->wake.notify_one();
}

void WorkerQueue::post_after(double seconds, Task task) {
  if (!task) return;
  if (!std::isfinite(seconds) || seconds <= 0) {
    post(std::move(task));
    return;
  }
  // Capped at ten years so the conversion to clock ticks cannot overflow.
  seconds = std::min(seconds, 10.0 * 365 * 86400);
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const std::shared_ptr<Core> core = core_;  // as in post()
  {
    std::lock_guard lock(core->mutex);
    if (core->stopping) return;
    core->delayed.emplace(std::make_pair(due, core->sequence++), std::move(task));
  }
  core->wake.notify_all();
}

bool WorkerQueue::isCurrent() const { return Core::current == core_.get(); }

std::uint64_t WorkerQueue::executorID() const { return core_->id; }

bool WorkerQueue::sync(const Task& task) {
  if (isCurrent()) return false;
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return false;
    core_->ready.push_back([&] {
      if (task) task();
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_signal.notify_one();
    });
  }
  core_->wake.notify_one();
  std::unique_lock done_lock(done_mutex);
  done_signal.wait(done_lock, [&] { return done; });
  return true;
}

const std::string& WorkerQueue::label() const { return core_->label; }

ConcurrentQueue& globalUtilityQueue() {
  // Never destroyed: work may still be submitted while other static objects go away at exit.
  static auto* queue = new ConcurrentQueue("com.quenda.utility", 4);
  return *queue;
}

}  // namespace kv::platform
