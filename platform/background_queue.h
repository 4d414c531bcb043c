#pragma once

// Work kept off the main loop's thread: calls that may block for as long as a person takes
// (a desktop keyring asking for its password) or a slow disk. Tasks run one at a time, in the
// order they were queued, on one thread of the queue's own, so a write queued after a read
// sees the read done. The destructor runs what is still queued, then ends the thread: a
// queued write is never lost.
//
//   platform::BackgroundQueue queue;
//   platform::runOffLoop(&queue, loop, [&store] { return load(store); },
//                        liveness.whileAlive([this](Result result) { use(result); }));
//
// run() may be called from any thread; destroy the queue on a thread that is not its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/run_loop.h"

namespace kv::platform {

class BackgroundQueue {
 public:
  BackgroundQueue();
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  void run(std::function<void()> task);

 private:
  void drain();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool ending_ = false;
  std::thread thread_;
};

// Runs `work` on `queue` and hands its result to `done` on `loop`. Without a queue both run at
// once on the calling thread (unit tests that keep everything on one thread).
template <typename Work, typename Done>
void runOffLoop(BackgroundQueue* queue, RunLoop& loop, Work work, Done done) {
  if (!queue) {
    done(work());
    return;
  }
  queue->run([&loop, work = std::move(work), done = std::move(done)]() mutable {
    loop.post([done = std::move(done), result = work()]() mutable { done(std::move(result)); });
  });
}

// Runs `work` on `queue`, or at once on the calling thread without one; nothing comes back.
template <typename Work>
void runOffLoop(BackgroundQueue* queue, Work work) {
  if (!queue) {
    work();
    return;
  }
  queue->run(std::move(work));
}

}  // namespace kv::platform
