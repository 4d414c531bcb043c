/*
 * Resolves each session setting by asking local overrides, then remote settings, then SDK
 * defaults, and returning the first value present.
 */
#include "quenda/QuendaSessions/sessions_settings.h"

namespace kv::quenda {

SessionsSettings::SessionsSettings(std::shared_ptr<SettingsProvider> localOverrides,
                                   std::shared_ptr<RemoteSettings> remoteSettings,
                                   std::shared_ptr<SettingsProvider> sdkDefaults)
    : localOverrides_(std::move(localOverrides)),
      remoteSettings_(std::move(remoteSettings)),
      sdkDefaults_(std::move(sdkDefaults)) {}

bool SessionsSettings::sessionsEnabled() const {
  if (auto value = localOverrides_->sessionsEnabled()) return *value;
  if (auto value = remoteSettings_->sessionsEnabled()) return *value;
  // With every source empty, sessions are enabled; likewise the timeout falls back to 1800.0 and
  // the rate to 1.0.
  return sdkDefaults_->sessionsEnabled().value_or(true);
}

double SessionsSettings::sessionTimeout() const {
  if (auto value = localOverrides_->sessionTimeout()) return *value;
  if (auto value = remoteSettings_->sessionTimeout()) return *value;
  return sdkDefaults_->sessionTimeout().value_or(1800.0);
}

double SessionsSettings::samplingRate() const {
  // Example: an override of 0.0 wins over a remote rate of 0.5; with no override the remote 0.5 is
  // returned.
  if (auto value = localOverrides_->samplingRate()) return *value;
  if (auto value = remoteSettings_->samplingRate()) return *value;
  return sdkDefaults_->samplingRate().value_or(1.0);
}

// Only the remote source is refreshed; overrides and defaults are read as they are.
void SessionsSettings::refresh(Date now) { remoteSettings_->refreshIfStale(now); }

}  // namespace kv::quenda
