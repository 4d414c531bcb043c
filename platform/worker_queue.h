#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/executor.h"

namespace kv::platform {

// A dispatch queue made of its own threads: one thread makes a serial queue (tasks run one at a
// time in posting order), several make a concurrent one. Delayed tasks run in order of their due
// time on the monotonic clock.
//
// Each of the queue's threads is named after the label (workerQueueThreadName), and from the
// queue's construction until the thread ends the label can be had from its kernel thread id
// (workerQueueLabelOfThread), also inside a crash handler: the kernel keeps only 15 bytes of a thread's name, which would leave most labels
// alike.
//
// Destroying the queue runs the tasks already posted and due, drops delayed tasks not yet due and
// waits for its threads, unless it is destroyed from one of them (its last owner let go inside a
// task): then the threads finish on their own. Once the process's end has begun
// (platform/worker_queue_exit.h) the wait lasts until the end's deadline at most: threads still
// busy then are left to finish on their own, and the log names the queue.
class WorkerQueue : public Executor {
 public:
  WorkerQueue(std::string label, int thread_count);
  ~WorkerQueue() override;
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void post(Task task) override;
  void post_after(double seconds, Task task) override;
  bool isCurrent() const override;
  std::uint64_t executorID() const override;

  // Runs `task` on the queue and waits for it. Refuses, running nothing and returning false, when
  // called from one of the queue's own threads: the wait could never end there.
  [[nodiscard]] bool sync(const Task& task);

  const std::string& label() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// One thread: tasks never overlap and run in posting order.
class SerialQueue : public WorkerQueue {
 public:
  explicit SerialQueue(std::string label) : WorkerQueue(std::move(label), 1) {}
};

// A few threads for independent work (request building, legacy reads, awaiting).
class ConcurrentQueue : public WorkerQueue {
 public:
  explicit ConcurrentQueue(std::string label, int thread_count = 4) : WorkerQueue(std::move(label), thread_count) {}
};

// The name a queue's threads get: the label's last dot-separated parts that fit in the kernel's
// 15 bytes ("com.quenda.crashnest.binary-images" → "binary-images"), or the first 15 bytes of its
// last part when that alone is longer.
std::string workerQueueThreadName(const std::string& label);

// Copies the label of the queue that the thread with kernel id `tid` runs into `out` (at most
// `capacity` - 1 bytes and a terminating zero). False, with `out` empty, when that thread is no
// queue's. Async-signal-safe: no allocation, no lock. Labels longer than 127 bytes are cut; at
// most 256 queue threads are known at a time (beyond that a thread's label is not found).
bool workerQueueLabelOfThread(pid_t tid, char* out, std::size_t capacity);

// The process-wide concurrent queue of utility work. Lives for the process.
ConcurrentQueue& globalUtilityQueue();

}  // namespace kv::platform
