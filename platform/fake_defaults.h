#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "platform/defaults_observers.h"

namespace kv::platform {

// In-memory user defaults for tests, with the same change notification as the real store.
class FakeDefaults : public Defaults {
 public:
  std::optional<DefaultsValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultsValue value) override;
  void remove(const std::string& key) override;
  int addObserver(Observer observer) override;
  void removeObserver(int token) override;

  // Everything stored, for assertions.
  const std::map<std::string, DefaultsValue>& values() const { return values_; }

 private:
  std::map<std::string, DefaultsValue> values_;
  DefaultsObservers observers_;
};

}  // namespace kv::platform
