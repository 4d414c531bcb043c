#pragma once

#include <memory>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/settings_protocol.h"

namespace kv::quenda {

// Overrides in the main bundle's Info dictionary: "QuendaSessionsEnabled",
// "QuendaSessionsTimeout" and "QuendaSessionsSampingRate" (the key is spelled so).
class LocalOverrideSettings : public SettingsProvider {
 public:
  explicit LocalOverrideSettings(std::shared_ptr<ApplicationInfoProtocol> appInfo) : appInfo_(std::move(appInfo)) {}
  std::optional<bool> sessionsEnabled() const override;
  std::optional<double> sessionTimeout() const override;
  std::optional<double> samplingRate() const override;

 private:
  std::shared_ptr<ApplicationInfoProtocol> appInfo_;
};

}  // namespace kv::quenda
