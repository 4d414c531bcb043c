#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kv::quenda {

// The user-agent string that names every registered library and the environment:
// "name/version" pieces sorted case-insensitively and joined by spaces. Thread-safe.
class QNDQuendaUserAgent {
 public:
  using Components = std::map<std::string, std::string>;

  // The environment pieces (platform, SDK build, store, deployment, device, OS version),
  // worked out anew at each call; unknown values are left out.
  static Components environmentComponentsNow();

  QNDQuendaUserAgent();
  // Only for tests: a fixed environment instead of the machine's.
  explicit QNDQuendaUserAgent(Components environment);

  void setValue(const std::string& value, const std::string& component);
  std::string quendaUserAgent();
  // Back to the environment pieces alone.
  void reset();
  const Components& environmentComponents() const { return environment_; }

 private:
  std::mutex mutex_;
  Components values_;
  Components environment_;
  std::optional<std::string> cached_;
};

}  // namespace kv::quenda
