#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/date.h"
#include "quenda/QuendaSessions/settings_protocol.h"

namespace kv::quenda {

// What the host posts on the default notification centre when the application stops being the
// active one (its becoming active again is the core's QNDApplicationDidBecomeActiveNotification).
inline constexpr const char* kQNDApplicationDidResignActiveNotification = "QNDApplicationDidResignActiveNotification";

// Decides when a new session starts: at start, and when the application becomes active again
// after staying inactive for longer than the session timeout.
class SessionInitiator {
 public:
  SessionInitiator(std::function<Date()> currentTime, std::shared_ptr<SettingsProtocol> settings);

  // Keeps `initiate` and calls it once now.
  void start(std::function<void()> initiate);
  void appBackgrounded();
  void appForegrounded();

 private:
  std::function<Date()> currentTime_;
  std::shared_ptr<SettingsProtocol> settings_;
  std::mutex mutex_;
  // The distant future until the first backgrounding: the first activation never starts one.
  Date backgroundTime_{1e300};
  std::function<void()> initiateSessionStart_;
};

}  // namespace kv::quenda
