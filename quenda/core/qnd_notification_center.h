#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::quenda {

struct QNDNotification {
  std::string name;
  // Who posted it, by class name ("QNDApp"), or empty.
  std::string object;
  nlohmann::json user_info = nlohmann::json::object();
};

// Process-wide notifications by name. Observers run on the posting thread, in the order they
// were added; one removed during a post is not called afterwards.
class QNDNotificationCenter {
 public:
  using Observer = std::function<void(const QNDNotification&)>;

  static QNDNotificationCenter& defaultCenter();

  // Returns a token for removeObserver.
  int addObserver(const std::string& name, Observer observer);
  void removeObserver(int token);
  void post(const QNDNotification& notification);

 private:
  std::mutex mutex_;
  std::map<int, std::pair<std::string, Observer>> observers_;
  int next_token_ = 1;
};

// Posted by the host when the application becomes active (the heartbeat moment).
inline constexpr const char* kQNDApplicationDidBecomeActiveNotification = "QNDApplicationDidBecomeActiveNotification";

}  // namespace kv::quenda
