#pragma once

#include <optional>
#include <utility>

#include "platform/generation.h"
#include "platform/thread_annotations.h"

namespace kv::platform {

// The newest value, handed from producers to a consumer that takes it a little later (a
// delivery posted to a run loop, a timer). A value put while an earlier one waits replaces it,
// so a slow consumer gets the latest rather than a backlog; the put that finds no take pending
// tells its caller to schedule one, so at most one take is pending at a time.
//
// reset() starts a new round: the waiting value is dropped, and a take scheduled before it
// (take(round) with the round the put returned) takes nothing. close() does the same for good:
// nothing is stored or taken after it.
//
// Threads: every member may be called from any thread; the slot's own lock is held only while
// a value moves in or out. A replaced or dropped value is handed back to the caller (or
// destroyed after the lock is released), so no value's destructor runs under the lock.
template <typename T>
class LatestValue {
 public:
  using Round = Generation::Token;

  struct Put {
    bool stored = false;          // false once closed
    std::optional<T> replaced;    // the waiting value this one replaced
    std::optional<Round> take;    // no take was pending: schedule take(*take)
  };

  Put put(T value) {
    Put result;
    MutexLock guard(lock_);
    if (closed_) return result;
    result.stored = true;
    result.replaced = std::exchange(value_, std::move(value));
    if (!take_pending_) {
      take_pending_ = true;
      result.take = rounds_.current();
    }
    return result;
  }

  // The scheduled take of `round`: the waiting value, or nothing when the round is over or
  // the slot closed. A take of the current round lets the next put schedule again.
  std::optional<T> take(Round round) {
    MutexLock guard(lock_);
    if (closed_ || !rounds_.isCurrent(round)) return std::nullopt;
    take_pending_ = false;
    return std::exchange(value_, std::nullopt);
  }

  // The same, for a slot that is never reset.
  std::optional<T> take() { return take(round()); }

  // Drops the waiting value; a pending take stays pending (and takes what comes next).
  std::optional<T> discard() {
    MutexLock guard(lock_);
    return std::exchange(value_, std::nullopt);
  }

  // Whether `value` is the one waiting.
  template <typename U>
  bool holds(const U& value) const {
    MutexLock guard(lock_);
    return value_ && *value_ == value;
  }

  // A new round: no value waits and no take is pending; takes of earlier rounds take nothing.
  Round reset() {
    std::optional<T> dropped;
    MutexLock guard(lock_);
    dropped = std::exchange(value_, std::nullopt);
    take_pending_ = false;
    return rounds_.advance();
  }

  // Drops the waiting value; from now on nothing is stored or taken.
  void close() {
    std::optional<T> dropped;
    MutexLock guard(lock_);
    closed_ = true;
    dropped = std::exchange(value_, std::nullopt);
  }

  bool closed() const {
    MutexLock guard(lock_);
    return closed_;
  }

  Round round() const {
    MutexLock guard(lock_);
    return rounds_.current();
  }

 private:
  mutable Mutex lock_;
  std::optional<T> value_ KV_GUARDED_BY(lock_);
  bool take_pending_ KV_GUARDED_BY(lock_) = false;
  bool closed_ KV_GUARDED_BY(lock_) = false;
  Generation rounds_ KV_GUARDED_BY(lock_);
};

}  // namespace kv::platform
