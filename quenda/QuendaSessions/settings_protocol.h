#pragma once

#include <optional>

#include "platform/date.h"

namespace kv::quenda {

// One source of the sessions settings; each value may be missing there.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual std::optional<bool> sessionsEnabled() const = 0;
  virtual std::optional<double> sessionTimeout() const = 0;  // seconds
  virtual std::optional<double> samplingRate() const = 0;
};

// The effective settings: the first source that has a value, else the default.
class SettingsProtocol {
 public:
  virtual ~SettingsProtocol() = default;
  virtual bool sessionsEnabled() const = 0;
  virtual double sessionTimeout() const = 0;
  virtual double samplingRate() const = 0;
  // Downloads the remote settings again when the stored copy is stale.
  virtual void refresh(Date now) = 0;
};

// The built-in values: enabled, 1,800 seconds, rate 1.0.
class SDKDefaultSettings : public SettingsProvider {
 public:
  std::optional<bool> sessionsEnabled() const override { return true; }
  std::optional<double> sessionTimeout() const override { return 1800.0; }
  std::optional<double> samplingRate() const override { return 1.0; }
};

}  // namespace kv::quenda
