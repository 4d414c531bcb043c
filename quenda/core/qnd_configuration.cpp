/*
 * Holds the process-wide logger level and analytics switch. Level reads and writes are serialized
 * on one mutex, and the analytics setting is persisted on request and always broadcast.
 */
#include "quenda/core/qnd_configuration.h"

#include <mutex>
#include <string>

#include "quenda/core/qnd_error.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_notification_center.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {
namespace {
std::mutex& configurationMutex() {
  // The mutex is never destroyed, so it stays usable during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}
}  // namespace

QNDAnalyticsConfiguration& QNDAnalyticsConfiguration::sharedInstance() {
  static auto* instance = new QNDAnalyticsConfiguration;
  return *instance;
}

void QNDAnalyticsConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persist) {
  if (persist) {
    VULUserDefaults::standardUserDefaults().setInteger(enabled ? 1 : 2, "/velloran/measurement/measurement_enabled_state");
  }
  // The new value is carried under a key equal to the notification's own name.
  QNDNotificationCenter::defaultCenter().post(QNDNotification{
      kQNDAnalyticsConfigurationSetEnabledNotification, "QNDAnalyticsConfiguration",
      {{kQNDAnalyticsConfigurationSetEnabledNotification, enabled}}});
}

QNDConfiguration& QNDConfiguration::sharedInstance() {
  static auto* instance = new QNDConfiguration;
  return *instance;
}

int QNDConfiguration::loggerLevel() {
  std::lock_guard lock(configurationMutex());
  return QNDGetLoggerLevel();
}

void QNDConfiguration::setLoggerLevel(int level) {
  // The level is checked before the lock is taken, so a bad level throws without touching the
  // logger.
  if (level < kVULLoggerLevelError || level > kVULLoggerLevelDebug) {
    throw QNDException("com.quenda.core", "Invalid logger level, " + std::to_string(level));
  }
  std::lock_guard lock(configurationMutex());
  QNDSetLoggerLevel(level);
}

}  // namespace kv::quenda
