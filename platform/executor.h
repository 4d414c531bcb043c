#pragma once

#include <cstdint>
#include <functional>

namespace kv::platform {

// Where asynchronous work runs. Work is always submitted, never run inside the call that
// submits it.
class Executor {
 public:
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Runs `task` soon, after the tasks posted before it (on a serial executor, in posting order).
  virtual void post(Task task) = 0;
  // Runs `task` once `seconds` have passed (negative or non-finite counts as 0).
  virtual void post_after(double seconds, Task task) = 0;
  // True on a thread of this executor: a blocking wait made here for work of this executor
  // would never end.
  virtual bool isCurrent() const = 0;
  // A number no other executor of the process has, or 0 when the executor keeps none. Lets a
  // promise remember which executors it waits for without keeping them alive.
  virtual std::uint64_t executorID() const { return 0; }
};

// The ID of the executor that owns the calling thread, or 0 on any other thread.
std::uint64_t currentExecutorID();

}  // namespace kv::platform
