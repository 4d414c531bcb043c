/*
 * Tracks registered subscribers and queued send decisions under one mutex. add records a new name
 * and, once every expected name is present, takes the whole queue and a copy of the subscriber
 * list out of the lock and runs each waiter with it. waitUntilAllRegistered either runs its waiter
 * at once or queues it, dropping the oldest past the bound.
 */
#include "quenda/QuendaSessions/sessions_state.h"

#include <algorithm>

#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {

SessionsState::SessionsState(std::set<SessionsSubscriberName> expected, std::size_t maxWaiters)
    : expected_(std::move(expected)), maxWaiters_(std::max<std::size_t>(1, maxWaiters)) {}

bool SessionsState::allRegistered() const {
  // std::includes works on the sorted sets; an empty expected set counts as all registered.
  // Example: expected {Crashnest, Performance} with registered {Crashnest} gives false.
  return std::includes(registered_.begin(), registered_.end(), expected_.begin(), expected_.end());
}

void SessionsState::add(std::shared_ptr<QNDSessionsSubscriber> subscriber, SessionsSubscriberName name) {
  std::deque<Waiter> resumed;
  Subscribers current;
  {
    std::lock_guard lock(mutex_);
    // A second subscriber under an already registered name is dropped.
    if (registered_.count(name)) return;
    subscribers_.push_back(std::move(subscriber));
    registered_.insert(name);
    if (!allRegistered()) return;
    resumed.swap(continuations_);
    current = subscribers_;
  }
  // Waiters run outside the lock, so they can call back into this object without deadlocking.
  for (Waiter& waiter : resumed) waiter(current);
}

void SessionsState::waitUntilAllRegistered(Waiter resume) {
  Subscribers current;
  bool log_drop = false;
  std::string missing;
  {
    std::lock_guard lock(mutex_);
    if (expected_.empty() || allRegistered()) {
      current = subscribers_;
    } else {
      continuations_.push_back(std::move(resume));
      // With the default bound of 16, the 17th waiter pushes out the oldest; only the very first
      // drop is logged, with the names still missing.
      if (continuations_.size() > maxWaiters_) {
        continuations_.pop_front();
        log_drop = ++dropped_ == 1;
        for (SessionsSubscriberName name : expected_) {
          if (!registered_.count(name)) missing += (missing.empty() ? "" : ", ") + SessionsSubscriberNameDescription(name);
        }
      }
      // The moved-from resume is cleared so the call below skips it.
      resume = nullptr;
    }
  }
  if (log_drop) {
    QNDLoggerWrapper::logWithLevel(kVULLoggerLevelWarning, kQuendaSessionsService, kQuendaSessionsCode,
                                   "Sessions SDK is still waiting for subscribers that never registered (" + missing +
                                       "); the events of the oldest waiting sessions are dropped.");
  }
  if (resume) resume(current);
}

std::size_t SessionsState::waitingCount() const {
  std::lock_guard lock(mutex_);
  return continuations_.size();
}

std::size_t SessionsState::droppedCount() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace kv::quenda
