#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/date.h"

namespace kv::platform {

// A value of the user-defaults store. Dates are their own kind, so a reader that asks for a
// date never mistakes a plain number for one (nor the other way round).
struct DefaultsValue;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;
struct DefaultsValue
    : std::variant<std::string, double, std::int64_t, bool, Bytes, Date, DefaultsArray, DefaultsDictionary> {
  using variant::variant;
  bool operator==(const DefaultsValue&) const = default;
};

// The user-defaults stand-in: small typed settings by key, persisted across launches.
// Used from the main thread. Typed getters return nothing when the key is missing or holds a
// value of another kind (an integer reads as a double too, as settings readers expect).
class Defaults {
 public:
  using Observer = std::function<void(const std::string& key)>;

  virtual ~Defaults() = default;

  virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
  // Stores `value` under `key`. Observers hear of it once, and only when the stored value
  // actually changed.
  virtual void set(const std::string& key, DefaultsValue value) = 0;
  // Removes `key`; observers hear of it when a value was there.
  virtual void remove(const std::string& key) = 0;

  // Registers an observer of changes; returns a token for removeObserver.
  virtual int addObserver(Observer observer) = 0;
  virtual void removeObserver(int token) = 0;

  std::optional<std::string> string(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<Bytes> data(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;
};

// The process's user defaults: one JSON file under the user's config directory
// ($XDG_CONFIG_HOME or ~/.config, then "kestrelvane/defaults.json"), replaced atomically on
// every change. Created on first use; lives for the process. KESTRELVANE_CONFIG_DIR, when
// set, holds the file instead ($KESTRELVANE_CONFIG_DIR/defaults.json).
Defaults& standardDefaults();

}  // namespace kv::platform
