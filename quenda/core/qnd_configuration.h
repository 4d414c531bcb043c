#pragma once

namespace kv::quenda {

inline constexpr const char* kQNDAnalyticsConfigurationSetEnabledNotification =
    "QNDAnalyticsConfigurationSetEnabledNotification";

// The app-wide analytics switch.
class QNDAnalyticsConfiguration {
 public:
  static QNDAnalyticsConfiguration& sharedInstance();
  // With `persist`, stores 1 (on) or 2 (off) under "/velloran/measurement/measurement_enabled_state";
  // always announces the value.
  void setAnalyticsCollectionEnabled(bool enabled, bool persist);
};

// Process-wide settings of the stack.
class QNDConfiguration {
 public:
  static QNDConfiguration& sharedInstance();
  QNDAnalyticsConfiguration& analyticsConfiguration() { return QNDAnalyticsConfiguration::sharedInstance(); }
  int loggerLevel();
  // A level outside 3..7 is a programming error (throws QNDException).
  void setLoggerLevel(int level);
};

}  // namespace kv::quenda
