#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quenda/QuendaSessions/sessions_subscriber.h"

namespace kv::quenda {

// Who subscribed, and the send decisions waiting for the expected subscribers. A name registers
// once; when every expected name has registered all waiters resume together. Waiters are
// bounded: past `maxWaiters` the oldest is dropped (and that is logged once), so a subscriber
// that never registers cannot make the list grow for ever.
class SessionsState {
 public:
  using Subscribers = std::vector<std::shared_ptr<QNDSessionsSubscriber>>;
  using Waiter = std::function<void(Subscribers)>;
  static constexpr std::size_t kDefaultMaxWaiters = 16;

  explicit SessionsState(std::set<SessionsSubscriberName> expected, std::size_t maxWaiters = kDefaultMaxWaiters);

  void add(std::shared_ptr<QNDSessionsSubscriber> subscriber, SessionsSubscriberName name);
  // `resume` runs at once (on this thread) when nobody is missing, else when the last one registers.
  void waitUntilAllRegistered(Waiter resume);

  const std::set<SessionsSubscriberName>& expectedSubscribers() const { return expected_; }
  std::size_t waitingCount() const;
  std::size_t droppedCount() const;

 private:
  bool allRegistered() const;

  const std::set<SessionsSubscriberName> expected_;
  const std::size_t maxWaiters_;
  mutable std::mutex mutex_;
  Subscribers subscribers_;
  std::set<SessionsSubscriberName> registered_;
  std::deque<Waiter> continuations_;
  std::size_t dropped_ = 0;
};

}  // namespace kv::quenda
