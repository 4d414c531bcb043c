#pragma once

// Work kept off the main loop's thread: calls that may block for as long as a person takes (a
// desktop keyring asking for its password) or a slow disk. Give them a serial queue of their
// own (platform::SerialQueue), so that a write queued after a read sees the read done, and a
// queued write still runs when the queue goes.
//
//   platform::runOffLoop(&secrets_queue, loop, [&store] { return load(store); },
//                        liveness.whileAlive([this](Result result) { use(result); }));
//
// Without a queue both run at once on the calling thread (unit tests that keep everything on one
// thread).

#include <utility>

#include "platform/executor.h"
#include "platform/run_loop.h"

namespace kv::platform {

// Runs `work` on `queue` and hands its result to `done` on `loop`.
template <typename Work, typename Done>
void runOffLoop(Executor* queue, RunLoop& loop, Work work, Done done) {
  if (!queue) {
    done(work());
    return;
  }
  queue->post([&loop, work = std::move(work), done = std::move(done)]() mutable {
    loop.post([done = std::move(done), result = work()]() mutable { done(std::move(result)); });
  });
}

// Runs `work` on `queue`, or at once on the calling thread without one; nothing comes back.
template <typename Work>
void runOffLoop(Executor* queue, Work work) {
  if (!queue) {
    work();
    return;
  }
  queue->post(std::move(work));
}

}  // namespace kv::platform
