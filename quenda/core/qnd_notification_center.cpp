/*
 * Keeps observers in a map keyed by tokens from an increasing counter, so map order is the order
 * in which they were added, and post calls them in that order.
 */
#include "quenda/core/qnd_notification_center.h"

#include <vector>

namespace kv::quenda {

QNDNotificationCenter& QNDNotificationCenter::defaultCenter() {
  static auto* center = new QNDNotificationCenter;  // lives for the process
  return *center;
}

int QNDNotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard lock(mutex_);
  const int token = next_token_++;
  observers_.emplace(token, std::make_pair(name, std::move(observer)));
  return token;
}

void QNDNotificationCenter::removeObserver(int token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

void QNDNotificationCenter::post(const QNDNotification& notification) {
  // Matching tokens are gathered under the lock, then each observer is found again and copied
  // before being called unlocked. An observer may add or remove observers without deadlock, and
  // one removed mid-post is skipped.
  std::vector<int> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : observers_)
      if (entry.first == notification.name) tokens.push_back(token);
  }
  for (int token : tokens) {
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      auto found = observers_.find(token);
      if (found == observers_.end()) continue;
      observer = found->second.second;
    }
    observer(notification);
  }
}

}  // namespace kv::quenda
