#pragma once

#include <mutex>
#include <utility>

namespace kv::quenda {

// A value guarded by a lock. Not re-entrant: a closure given to withLock must not reach the
// same box again.
template <typename Value>
class UnfairLock {
 public:
  explicit UnfairLock(Value initial = Value()) : value_(std::move(initial)) {}
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs `body(value)` with the lock held and returns its result; an exception releases the lock.
  template <typename Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<Body>(body)(value_);
  }
  // A copy read under the lock.
  Value value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  Value value_;
};

}  // namespace kv::quenda
