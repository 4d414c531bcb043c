#include "platform/fake_defaults.h"

#include <utility>

namespace kv::platform {

std::optional<DefaultsValue> FakeDefaults::value(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FakeDefaults::set(const std::string& key, DefaultsValue value) {
  auto found = values_.find(key);
  if (found != values_.end() && isSameDefaultsValue(found->second, value)) return;
  values_.insert_or_assign(key, std::move(value));
  observers_.notify(key);
}

void FakeDefaults::remove(const std::string& key) {
  if (values_.erase(key) == 0) return;
  observers_.notify(key);
}

int FakeDefaults::addObserver(Observer observer) { return observers_.add(std::move(observer)); }

void FakeDefaults::removeObserver(int token) { observers_.remove(token); }

}  // namespace kv::platform
