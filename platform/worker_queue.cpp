#include "platform/worker_queue.h"
#include "platform/worker_queue_exit.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"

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

namespace {

// What the stop at the process's end does to one queue, made by the queue (which alone knows its
// state) and holding it weakly.
struct QueueEnd {
  // Closes the queue's timers (dropping what is delayed) and tells whether it is idle.
  std::function<bool()> closeTimersAndCheckIdle;
  // Refuses new tasks and wakes the threads, then (`join`) waits for them.
  std::function<void(bool join)> stop;
  std::function<bool()> gone;
  // What the queue is busy with: empty when idle (or gone).
  std::function<std::string()> describeWork;
};

// Every queue, for the stop at the process's end. Never destroyed: queues are made and destroyed
// while static objects go away.
struct QueueRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<QueueEnd>> queues;
};
QueueRegistry& queueRegistry() {
  static auto* registry = new QueueRegistry;
  return *registry;
}

// Counts every post and every new queue: a quiet check that sees it unchanged saw no work move.
std::atomic<std::uint64_t> queue_activity{0};

// The deadline of the process's end on the monotonic clock, in its ticks; 0 until it has begun.
std::atomic<Clock::rep> exit_deadline_ticks{0};

// Wakes the watch of the end's deadline (endProcessPastExitDeadline) when the end begins. Never
// destroyed: the end goes on while static objects go.
struct ExitSignal {
  std::mutex mutex;
  std::condition_variable begun;
};
ExitSignal& exitSignal() {
  static auto* signal = new ExitSignal;
  return *signal;
}
}  // namespace

void beginProcessExit(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::rep unset = 0;
  ExitSignal& signal = exitSignal();
  {
    std::lock_guard lock(signal.mutex);
    if (!exit_deadline_ticks.compare_exchange_strong(unset, std::max<Clock::rep>(1, deadline.time_since_epoch().count()))) return;
  }
  signal.begun.notify_all();
}

std::optional<Clock::time_point> processExitDeadline() {
  const Clock::rep ticks = exit_deadline_ticks.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void endProcessPastExitDeadline(double grace_seconds, int (*status)()) {
  static std::atomic<bool> watching{false};
  if (status == nullptr || watching.exchange(true)) return;
  if (!std::isfinite(grace_seconds) || grace_seconds < 0) grace_seconds = 0;
  const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace_seconds));
  // Detached: it ends with the process, whichever way that comes.
  std::thread([grace, status] {
    ExitSignal& signal = exitSignal();
    {
      std::unique_lock lock(signal.mutex);
      signal.begun.wait(lock, [] { return exit_deadline_ticks.load() != 0; });
    }
    std::this_thread::sleep_until(*processExitDeadline() + grace);
    logError("exit", "the program's end has passed its time limit in a step with no bound of its own; it ends now");
    std::fflush(nullptr);
    std::_Exit(status());
  }).detach();
}

struct WorkerQueue::Core {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  // Due time, then a sequence number so equal due times keep posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed;
  std::uint64_t sequence = 0;
  bool stopping = false;
  // Set for the process's end (stopWorkerQueuesForExit): delayed tasks are refused.
  bool timers_closed = false;
  // Tasks taken from `ready` that have not finished yet, and since when each of the threads
  // running one has run it.
  int running = 0;
  std::map<pid_t, Clock::time_point> running_since;
  std::vector<std::thread> threads;
  // Held while the threads are joined or detached: the queue's destructor and the stop at the
  // process's end may both come to them.
  std::mutex join_mutex;
  // Threads that have begun to run (and are known by the label), and those whose run is over
  // (a join of them returns at once).
  int started = 0;
  std::condition_variable started_signal;
  std::size_t finished = 0;
  std::condition_variable finished_signal;
  std::uint64_t id = next_executor_id.fetch_add(1);

  static thread_local const Core* current;

  void run() {
    current = this;
    current_executor_id = id;
    QueueThread* registered = registerQueueThread(label);
    const pid_t self = currentThreadId();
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
        ++running;
        running_since[self] = Clock::now();
        lock.unlock();
        task();
        task = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
        --running;
        running_since.erase(self);
        continue;
      }
      if (stopping) break;
      if (delayed.empty()) {
        wake.wait(lock);
      } else {
        // A copy: the delayed tasks may be taken away (for the process's end) during the wait.
        const Clock::time_point due = delayed.begin()->first.first;
        wake.wait_until(lock, due);
      }
    }
    // Delayed work that is not due yet is dropped with the queue; release it outside the lock.
    auto dropped = std::move(delayed);
    lock.unlock();
    dropped.clear();
    current = nullptr;
    current_executor_id = 0;
    if (registered != nullptr) registered->tid.store(0, std::memory_order_release);
    lock.lock();
    ++finished;
    finished_signal.notify_all();
  }

  // What the queue is busy with: empty when idle.
  std::string describeWork() {
    std::lock_guard lock(mutex);
    if (running == 0 && ready.empty()) return {};
    std::string text = label + ": " + std::to_string(ready.size()) + " waiting";
    const auto now = Clock::now();
    for (const auto& [tid, since] : running_since) {
      const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
      text += ", a task running on thread " + std::to_string(tid) + " for " + std::to_string(ms) + " ms";
    }
    return text;
  }

  // Waits for the threads, once they have been told to stop; from one of them (`on_own_thread`)
  // lets them finish on their own instead. After the process's end has begun, waits only until
  // its deadline: a thread still busy then is left to end with the process.
  void endThreads(bool on_own_thread) {
    std::lock_guard join_lock(join_mutex);
    bool let_go = on_own_thread;
    if (const auto deadline = processExitDeadline(); deadline && !let_go) {
      std::unique_lock lock(mutex);
      if (!finished_signal.wait_until(lock, *deadline, [&] { return finished == threads.size(); })) {
        lock.unlock();
        let_go = true;
        const std::string work = describeWork();
        logWarning("worker-queue", "{} is still busy at the end's time limit; its threads are left to end with the process",
                   work.empty() ? label : work);
      }
    }
    for (auto& thread : threads) {
      if (!thread.joinable()) continue;  // joined before (the stop at the process's end)
      if (let_go) {
        thread.detach();
      } else {
        thread.join();
      }
    }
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
  {
    std::unique_lock lock(core_->mutex);
    core_->started_signal.wait(lock, [&] { return core_->started == thread_count; });
  }
  auto end = std::make_shared<QueueEnd>();
  const std::weak_ptr<Core> weak = core_;
  end->closeTimersAndCheckIdle = [weak] {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return true;
    // What the dropped tasks held is released after the lock: it may post on its way out.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> dropped;
    std::lock_guard lock(core->mutex);
    core->timers_closed = true;
    dropped.swap(core->delayed);
    return core->running == 0 && core->ready.empty();
  };
  end->stop = [weak](bool join) {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      core->stopping = true;
    }
    core->wake.notify_all();
    if (join) core->endThreads(false);
  };
  end->gone = [weak] { return weak.expired(); };
  end->describeWork = [weak]() -> std::string {
    const std::shared_ptr<Core> core = weak.lock();
    return core ? core->describeWork() : std::string();
  };
  QueueRegistry& registry = queueRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.queues, [](const std::shared_ptr<QueueEnd>& queue) { return queue->gone(); });
  registry.queues.push_back(std::move(end));
  queue_activity.fetch_add(1);
}

WorkerQueue::~WorkerQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  core_->endThreads(isCurrent());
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
    queue_activity.fetch_add(1);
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
    // A refused task is released on the way out, after the lock.
    if (core->stopping || core->timers_closed) return;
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
    queue_activity.fetch_add(1);
  }
  core_->wake.notify_one();
  std::unique_lock done_lock(done_mutex);
  done_signal.wait(done_lock, [&] { return done; });
  return true;
}

const std::string& WorkerQueue::label() const { return core_->label; }

bool stopWorkerQueuesForExit(double seconds) {
  if (current_executor_id != 0) return false;  // a queue's own thread could never be joined
  const auto queues = [] {
    QueueRegistry& registry = queueRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.queues;
  };
  beginProcessExit(seconds);
  const Clock::time_point deadline = *processExitDeadline();
  // 1 and 2: the timers closed (again on each round: a task may have made a queue), then the
  // work in hand done.
  bool quiet = false;
  for (;;) {
    const std::uint64_t before = queue_activity.load();
    bool idle = true;
    for (const auto& queue : queues()) idle = queue->closeTimersAndCheckIdle() && idle;
    if (idle && queue_activity.load() == before) {
      quiet = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // 3: nothing new is taken, and the threads end.
  const auto live = queues();
  for (const auto& queue : live) queue->stop(false);
  if (!quiet) return false;
  for (const auto& queue : live) queue->stop(true);
  return true;
}

std::vector<std::string> busyWorkerQueues() {
  std::vector<std::shared_ptr<QueueEnd>> queues;
  {
    QueueRegistry& registry = queueRegistry();
    std::lock_guard lock(registry.mutex);
    queues = registry.queues;
  }
  std::vector<std::string> busy;
  for (const auto& queue : queues) {
    if (std::string work = queue->describeWork(); !work.empty()) busy.push_back(std::move(work));
  }
  return busy;
}

ConcurrentQueue& globalUtilityQueue() {
  // Never destroyed: work may still be submitted while other static objects go away at exit.
  static auto* queue = new ConcurrentQueue("com.quenda.utility", 4);
  return *queue;
}

}  // namespace kv::platform
