#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kv::platform {

// A subscription to a Published value. Destroying (or resetting) it unsubscribes, so an
// observer that owns its subscription is never called after it is gone.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// An observable value owned by `Owner`: everyone may read it and subscribe to it; only the
// owner assigns it. Every assignment is published, an equal value included: that is what
// lets an owner make observers re-read on purpose, and why owners that want quiet compare
// before assigning. Observers run synchronously, in subscription order, on the assigning
// thread (the main thread for every owner in this program); they may subscribe, unsubscribe
// or read the value while being notified.
template <typename T, typename Owner>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Calls `observer` with every later assignment (not with the current value).
  [[nodiscard]] Subscription subscribe(Observer observer) {
    const int token = observers_->next++;
    observers_->entries.emplace(token, std::make_shared<Observer>(std::move(observer)));
    return Subscription([weak = std::weak_ptr<Observers>(observers_), token] {
      if (auto observers = weak.lock()) observers->entries.erase(token);
    });
  }

  std::size_t subscriberCount() const { return observers_->entries.size(); }

 private:
  friend Owner;

  struct Observers {
    std::map<int, std::shared_ptr<Observer>> entries;
    int next = 0;
  };

  void set(T value) {
    value_ = std::move(value);
    publish();
  }
  void publish() {
    // A snapshot, so observers may change the subscriptions; one removed meanwhile is skipped.
    std::vector<std::pair<int, std::weak_ptr<Observer>>> snapshot;
    for (const auto& [token, observer] : observers_->entries) snapshot.emplace_back(token, observer);
    auto keep = observers_;
    for (const auto& [token, weak] : snapshot) {
      if (!keep->entries.count(token)) continue;
      if (auto observer = weak.lock()) (*observer)(value_);
    }
  }

  T value_{};
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

// Calls `notify` on every change of any of `fields`, for as long as the subscriptions added to
// `into` live.
template <typename... Fields>
void watch(std::vector<Subscription>& into, const std::function<void()>& notify, Fields&... fields) {
  (into.push_back(fields.subscribe([notify](const auto&) { notify(); })), ...);
}

}  // namespace kv::platform
