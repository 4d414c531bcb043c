#include "platform/defaults_observers.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv::platform {

int DefaultsObservers::add(Defaults::Observer observer) {
  const int token = next_token_++;
  if (observer) observers_.emplace(token, std::move(observer));
  return token;
}

void DefaultsObservers::remove(int token) { observers_.erase(token); }

void DefaultsObservers::notify(const std::string& key) const {
  std::vector<int> tokens;
  tokens.reserve(observers_.size());
  for (const auto& entry : observers_) tokens.push_back(entry.first);
  // The key is copied: an observer may change the very entry it was handed.
  const std::string changed = key;
  for (int token : tokens) {
    auto found = observers_.find(token);
    if (found == observers_.end()) continue;
    // A copy, so an observer that removes itself does not destroy the function it is running.
    const Defaults::Observer observer = found->second;
    observer(changed);
  }
}

namespace {

bool sameNumber(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool isSameDefaultsValue(const DefaultsValue& current, const DefaultsValue& next) {
  if (current.index() != next.index()) return false;
  if (const auto* a = std::get_if<double>(&current)) return sameNumber(*a, std::get<double>(next));
  if (const auto* a = std::get_if<Date>(&current)) {
    return sameNumber(a->since_reference, std::get<Date>(next).since_reference);
  }
  if (const auto* a = std::get_if<DefaultsArray>(&current)) {
    const auto& b = std::get<DefaultsArray>(next);
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!isSameDefaultsValue((*a)[i], b[i])) return false;
    }
    return true;
  }
  if (const auto* a = std::get_if<DefaultsDictionary>(&current)) {
    const auto& b = std::get<DefaultsDictionary>(next);
    if (a->size() != b.size()) return false;
    for (auto ia = a->begin(), ib = b.begin(); ia != a->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !isSameDefaultsValue(ia->second, ib->second)) return false;
    }
    return true;
  }
  return current == next;
}

}  // namespace kv::platform
