/*
 * A single worker thread, started by the constructor, takes tasks from the deque under the mutex
 * and runs each one outside the lock. The destructor sets ending_ and joins, and the worker
 * returns only once the deque is empty.
 */
#include "platform/background_queue.h"

namespace kv::platform {

BackgroundQueue::BackgroundQueue() : thread_([this] { drain(); }) {}

BackgroundQueue::~BackgroundQueue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundQueue::run(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void BackgroundQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // ending, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs without the lock, so run() from another thread, or from a task itself, queues
    // work without waiting for this task to finish.
    task();
  }
}

}  // namespace kv::platform
