#pragma once

#include <memory>

#include "quenda/QuendaSessions/local_override_settings.h"
#include "quenda/QuendaSessions/remote_settings.h"
#include "quenda/QuendaSessions/settings_protocol.h"

namespace kv::quenda {

// Each value from the Info overrides, else the downloaded settings, else the default; computed
// afresh at each read.
class SessionsSettings : public SettingsProtocol {
 public:
  SessionsSettings(std::shared_ptr<SettingsProvider> localOverrides, std::shared_ptr<RemoteSettings> remoteSettings,
                   std::shared_ptr<SettingsProvider> sdkDefaults = std::make_shared<SDKDefaultSettings>());

  bool sessionsEnabled() const override;
  double sessionTimeout() const override;
  double samplingRate() const override;
  void refresh(Date now) override;

 private:
  std::shared_ptr<SettingsProvider> localOverrides_;
  std::shared_ptr<RemoteSettings> remoteSettings_;
  std::shared_ptr<SettingsProvider> sdkDefaults_;
};

}  // namespace kv::quenda
