#include "quenda/core/vul_user_defaults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/text.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_logger.h"

namespace kv::quenda {
namespace {

// The store's own implementations expect one caller at a time; ours come from many queues.
// Recursive, because a change notification may call back in on the same thread.
std::recursive_mutex& storeMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// The leading number of `text` as a C reader sees it ("42abc" is 42, "abc" is 0).
double leadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(value)) return 0;
  return value;
}

long saturatingLong(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<long>::max())) return std::numeric_limits<long>::max();
  if (value <= static_cast<double>(std::numeric_limits<long>::min())) return std::numeric_limits<long>::min();
  return static_cast<long>(value);
}

long leadingInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return 0;
  return static_cast<long>(value);  // strtoll saturates on overflow
}

// A text reads true when, after blanks, a sign and leading zeros, it starts with Y, T or 1..9.
bool leadingBool(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string escapedSuite(const std::string& suite) {
  return platform::percentEncode(suite, [](unsigned char c) { return c != '%' && c != ':'; });
}

}  // namespace

VULUserDefaults& VULUserDefaults::standardUserDefaults() {
  static auto* instance = new VULUserDefaults();
  return *instance;
}

VULUserDefaults::VULUserDefaults(std::optional<std::string> suite_name, platform::Defaults* store) : store_(store) {
  if (suite_name && !suite_name->empty()) suite_ = std::move(suite_name);
}

platform::Defaults* VULUserDefaults::store() const {
  if (store_) return store_;
  return QNDCurrentHostInfo()->standard_defaults;
}

std::string VULUserDefaults::storedKey(const std::string& key) const {
  if (!suite_) return key;
  return "suite:" + escapedSuite(*suite_) + ":" + key;
}

bool VULUserDefaults::isStorable(const platform::DefaultsValue& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return std::isfinite(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return platform::isValidUtf8(v);
        } else if constexpr (std::is_same_v<V, Date>) {
          return v.isFinite();
        } else if constexpr (std::is_same_v<V, platform::DefaultsArray>) {
          for (const auto& element : v)
            if (!isStorable(element)) return false;
          return true;
        } else if constexpr (std::is_same_v<V, platform::DefaultsDictionary>) {
          for (const auto& [k, element] : v)
            if (!platform::isValidUtf8(k) || !isStorable(element)) return false;
          return true;
        } else {
          return true;
        }
      },
      static_cast<const platform::DefaultsValue::variant&>(value));
}

std::optional<platform::DefaultsValue> VULUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    VULOSLogWarning("com.velloran.utilities.logger", "<VelloranUtilities>", false, fmt::format("I-VUL{:06}", 1),
                    "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  std::lock_guard lock(storeMutex());
  platform::Defaults* defaults = store();
  if (!defaults) return std::nullopt;
  return defaults->value(storedKey(key));
}

void VULUserDefaults::setObject(const std::string& key, std::optional<platform::DefaultsValue> value) {
  if (key.empty()) {
    VULOSLogWarning("com.velloran.utilities.logger", "[VelloranUtilities/UserDefaults]", false,
                    fmt::format("I-VUL{:06}", 2), "Cannot set object for invalid user default key.");
    return;
  }
  if (value && !isStorable(*value)) {
    VULOSLogWarning("com.velloran.utilities.logger", "[VelloranUtilities/UserDefaults]", false,
                    fmt::format("I-VUL{:06}", 3),
                    "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, "
                    "date, or data. Value: {}",
                    "<unstorable value>");
    return;
  }
  std::lock_guard lock(storeMutex());
  platform::Defaults* defaults = store();
  if (!defaults) return;
  if (value) {
    defaults->set(storedKey(key), std::move(*value));
  } else {
    defaults->remove(storedKey(key));
  }
}

void VULUserDefaults::removeObjectForKey(const std::string& key) { setObject(key, std::nullopt); }

std::optional<std::string> VULUserDefaults::stringForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  if (const auto* number = std::get_if<double>(&*value)) return fmt::format("{}", *number);
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) return std::to_string(*integer);
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag ? "1" : "0";
  return std::nullopt;
}

std::optional<platform::DefaultsArray> VULUserDefaults::arrayForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const auto* array = std::get_if<platform::DefaultsArray>(&*value)) return *array;
  return std::nullopt;
}

std::optional<platform::DefaultsDictionary> VULUserDefaults::dictionaryForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const auto* dictionary = std::get_if<platform::DefaultsDictionary>(&*value)) return *dictionary;
  return std::nullopt;
}

long VULUserDefaults::integerForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return 0;
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) return static_cast<long>(*integer);
  if (const auto* number = std::get_if<double>(&*value)) return saturatingLong(*number);
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag ? 1 : 0;
  if (const auto* text = std::get_if<std::string>(&*value)) return leadingInteger(*text);
  return 0;
}

double VULUserDefaults::doubleForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return 0;
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*integer);
  if (const auto* number = std::get_if<double>(&*value)) return *number;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag ? 1 : 0;
  if (const auto* text = std::get_if<std::string>(&*value)) return leadingNumber(*text);
  return 0;
}

float VULUserDefaults::floatForKey(const std::string& key) const {
  const double value = doubleForKey(key);
  // Out of float range reads as the largest float of that sign rather than overflowing.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (value < std::numeric_limits<float>::lowest()) return std::numeric_limits<float>::lowest();
  return static_cast<float>(value);
}

bool VULUserDefaults::boolForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return false;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) return *integer != 0;
  if (const auto* number = std::get_if<double>(&*value)) return *number != 0;
  if (const auto* text = std::get_if<std::string>(&*value)) return leadingBool(*text);
  return false;
}

void VULUserDefaults::setInteger(long value, const std::string& key) {
  setObject(key, platform::DefaultsValue(static_cast<std::int64_t>(value)));
}
void VULUserDefaults::setFloat(float value, const std::string& key) {
  setObject(key, platform::DefaultsValue(static_cast<double>(value)));
}
void VULUserDefaults::setDouble(double value, const std::string& key) { setObject(key, platform::DefaultsValue(value)); }
void VULUserDefaults::setBool(bool value, const std::string& key) { setObject(key, platform::DefaultsValue(value)); }

}  // namespace kv::quenda
