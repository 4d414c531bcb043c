#pragma once

#include <cstddef>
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
  // How many times set() and remove() were called, changed or not.
  std::size_t setCount() const { return set_count_; }
  std::size_t removeCount() const { return remove_count_; }

 private:
  std::map<std::string, DefaultsValue> values_;
  DefaultsObservers observers_;
  std::size_t set_count_ = 0;
  std::size_t remove_count_ = 0;
};

}  // namespace kv::platform
