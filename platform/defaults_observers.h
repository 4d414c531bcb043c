#pragma once

#include <map>
#include <string>

#include "platform/defaults.h"

namespace kv::platform {

// The change notification shared by every Defaults implementation. Observers may add or
// remove observers (themselves included) and change defaults from inside a notification: one
// removed meanwhile is not called again, one added meanwhile hears only later changes.
class DefaultsObservers {
 public:
  int add(Defaults::Observer observer);
  void remove(int token);
  void notify(const std::string& key) const;

 private:
  std::map<int, Defaults::Observer> observers_;
  int next_token_ = 1;
};

// Whether storing `next` over `current` changes nothing. Stricter than ==: numbers compare by
// their representation, so NaN over NaN is no change while -0 over +0 is one.
bool isSameDefaultsValue(const DefaultsValue& current, const DefaultsValue& next);

}  // namespace kv::platform
