/*
 * Reads the three session overrides from the application's Info dictionary on every call,
 * converting them with the shared settings value helpers; nothing is cached here.
 */
#include "quenda/QuendaSessions/local_override_settings.h"

#include "quenda/QuendaSessions/settings_values.h"

namespace kv::quenda {

std::optional<bool> LocalOverrideSettings::sessionsEnabled() const {
  return settingsBool(appInfo_->infoDictionary(), "QuendaSessionsEnabled");
}

std::optional<double> LocalOverrideSettings::sessionTimeout() const {
  return settingsNumber(appInfo_->infoDictionary(), "QuendaSessionsTimeout");
}

std::optional<double> LocalOverrideSettings::samplingRate() const {
  return settingsNumber(appInfo_->infoDictionary(), "QuendaSessionsSampingRate");
}

}  // namespace kv::quenda
