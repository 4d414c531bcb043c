#pragma once

#include <optional>
#include <string>

#include "platform/defaults.h"

namespace kv::quenda {

// Settings by key, in the host's standard defaults or in a named suite of them (a suite's keys
// are kept apart from every other suite's). Keys must be non-empty; values must be storable
// (finite numbers, UTF-8 text). May be used from any thread: every access to the store is
// serialised here.
class VULUserDefaults {
 public:
  // The standard defaults, without a suite.
  static VULUserDefaults& standardUserDefaults();

  VULUserDefaults() = default;
  // An empty or absent suite name means the standard defaults.
  explicit VULUserDefaults(std::optional<std::string> suite_name, platform::Defaults* store = nullptr);

  std::optional<platform::DefaultsValue> objectForKey(const std::string& key) const;
  // Nothing removes the key. An empty key or an unstorable value is refused with a warning and
  // changes nothing.
  void setObject(const std::string& key, std::optional<platform::DefaultsValue> value);
  void removeObjectForKey(const std::string& key);

  // Text as stored, or a number as its text.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<platform::DefaultsArray> arrayForKey(const std::string& key) const;
  std::optional<platform::DefaultsDictionary> dictionaryForKey(const std::string& key) const;
  // Numbers and text read as numbers (text by its leading number); anything else reads 0 / false.
  long integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;

  void setInteger(long value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Whether `value` can be stored (finite numbers, UTF-8 text and keys, all the way down).
  static bool isStorable(const platform::DefaultsValue& value);

 private:
  platform::Defaults* store() const;
  std::string storedKey(const std::string& key) const;

  std::optional<std::string> suite_;
  platform::Defaults* store_ = nullptr;
};

}  // namespace kv::quenda
