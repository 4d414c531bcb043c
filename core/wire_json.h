#pragma once

// The wire JSON form shared by every value that crosses between host and viewer, and by the
// pairing transcript that both ends sign. Writing is byte-exact (see encodeSortedKeysJSON);
// reading is strict about types and ranges and lenient about unknown keys and nulls.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "platform/date.h"
#include "platform/encoding.h"
#include "platform/json_text.h"

namespace kv::core {

using Json = nlohmann::json;

// Raised when a value cannot be written (a non-finite number) or read (not JSON, a missing
// required key, a wrong type, an out-of-range integer, bad Base64 or UUID text).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact JSON with the members of every object in byte order of their keys; "/" written as
// "\/", control characters as \b \f \n \r \t or \u00xx (lower-case hex), everything else as raw
// UTF-8. Throws JsonError for a non-finite number; nothing is produced then.
std::string encodeSortedKeysJSON(const Json& value);

// Parses JSON text. Throws JsonError for anything that is not one JSON value, and for nesting
// deeper than kMaxJsonDepth (so hostile input cannot exhaust the stack).
inline constexpr int kMaxJsonDepth = platform::kMaxJsonDepth;
Json parseJson(std::string_view text);

// --- Value forms --------------------------------------------------------------------------
// encodeJson(value) / decodeJson<T>(json) convert between one field's value and its JSON form.
// Class types take part by providing `Json toJson() const` and `static T fromJson(const Json&)`.

template <typename T>
concept JsonWritable = requires(const T& v) {
  { v.toJson() } -> std::convertible_to<Json>;
};
template <typename T>
concept JsonReadable = requires(const Json& j) {
  { T::fromJson(j) } -> std::convertible_to<T>;
};

// Throws JsonError for a non-finite number (the writer would refuse it later anyway; failing
// here keeps the message precise).
Json encodeJson(double value);
inline Json encodeJson(bool value) { return value; }
inline Json encodeJson(const std::string& value) { return value; }
inline Json encodeJson(const char* value) { return std::string(value); }
inline Json encodeJson(const Bytes& value) { return platform::base64Encode(value); }
inline Json encodeJson(const platform::Uuid& value) { return value.text(); }
Json encodeJson(Date value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Json encodeJson(T value) {
  return value;
}
template <JsonWritable T>
Json encodeJson(const T& value) {
  return value.toJson();
}
// Enumerations travel as their case names. An enumeration takes part by specialising
// JsonEnumCases with `static constexpr std::array cases` of {value, "name"} pairs.
template <typename E>
struct JsonEnumCases;
template <typename E>
concept JsonEnum = std::is_enum_v<E> && requires { JsonEnumCases<E>::cases; };

template <JsonEnum E>
constexpr std::string_view caseName(E value) {
  for (const auto& [v, name] : JsonEnumCases<E>::cases)
    if (v == value) return name;
  return {};
}
template <JsonEnum E>
constexpr std::optional<E> caseNamed(std::string_view name) {
  for (const auto& [v, n] : JsonEnumCases<E>::cases)
    if (n == name) return v;
  return std::nullopt;
}
template <JsonEnum E>
Json encodeJson(E value) {
  return std::string(caseName(value));
}

template <typename T>
Json encodeJson(const std::vector<T>& values) {
  Json array = Json::array();
  for (const auto& v : values) array.push_back(encodeJson(v));
  return array;
}

namespace detail {
[[noreturn]] void throwTypeError(const char* expected, const Json& got);
std::int64_t readSigned(const Json& j, std::int64_t min, std::int64_t max);
std::uint64_t readUnsigned(const Json& j, std::uint64_t max);
}  // namespace detail

template <typename T>
T decodeJson(const Json& j);

template <typename T>
struct JsonDecoder;  // specialised below for the built-in forms

template <>
struct JsonDecoder<bool> {
  static bool decode(const Json& j) {
    if (!j.is_boolean()) detail::throwTypeError("a Boolean", j);
    return j.get<bool>();
  }
};
template <>
struct JsonDecoder<double> {
  static double decode(const Json& j) {
    if (!j.is_number()) detail::throwTypeError("a number", j);
    return j.get<double>();
  }
};
template <>
struct JsonDecoder<std::string> {
  static std::string decode(const Json& j) {
    if (!j.is_string()) detail::throwTypeError("a string", j);
    return j.get<std::string>();
  }
};
template <>
struct JsonDecoder<Bytes> {
  static Bytes decode(const Json& j);
};
template <>
struct JsonDecoder<platform::Uuid> {
  static platform::Uuid decode(const Json& j);
};
template <>
struct JsonDecoder<Date> {
  static Date decode(const Json& j);
};
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonDecoder<T> {
  static T decode(const Json& j) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::readSigned(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(detail::readUnsigned(j, std::numeric_limits<T>::max()));
    }
  }
};
template <JsonEnum E>
struct JsonDecoder<E> {
  static E decode(const Json& j) {
    if (!j.is_string()) detail::throwTypeError("a string", j);
    const auto value = caseNamed<E>(j.get_ref<const std::string&>());
    if (!value) throw JsonError("unknown case \"" + j.get<std::string>() + "\"");
    return *value;
  }
};
template <JsonReadable T>
struct JsonDecoder<T> {
  static T decode(const Json& j) { return T::fromJson(j); }
};
template <typename T>
struct JsonDecoder<std::vector<T>> {
  static std::vector<T> decode(const Json& j) {
    if (!j.is_array()) detail::throwTypeError("an array", j);
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& element : j) out.push_back(decodeJson<T>(element));
    return out;
  }
};

template <typename T>
T decodeJson(const Json& j) {
  return JsonDecoder<T>::decode(j);
}

// --- Objects ------------------------------------------------------------------------------

// Builds one structure's JSON object. Optional fields are written only when present.
class JsonObjectWriter {
 public:
  template <typename T>
  JsonObjectWriter& field(const char* key, const T& value) {
    object_[key] = encodeJson(value);
    return *this;
  }
  template <typename T>
  JsonObjectWriter& field(const char* key, const std::optional<T>& value) {
    if (value) object_[key] = encodeJson(*value);
    return *this;
  }
  Json take() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

// Reads one structure's JSON object: a missing key or a null is "absent"; unknown keys are
// ignored; a required key that is absent, or any value of the wrong form, throws JsonError.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const Json& object);

  template <typename T>
  T required(const char* key) const {
    const Json* j = find(key);
    if (!j) throw JsonError(std::string("missing required key \"") + key + "\"");
    return decodeAt<T>(key, *j);
  }
  template <typename T>
  std::optional<T> optional(const char* key) const {
    const Json* j = find(key);
    if (!j) return std::nullopt;
    return decodeAt<T>(key, *j);
  }
  bool has(const char* key) const { return find(key) != nullptr; }

 private:
  const Json* find(const char* key) const;
  template <typename T>
  T decodeAt(const char* key, const Json& j) const {
    try {
      return decodeJson<T>(j);
    } catch (const JsonError& e) {
      throw JsonError(std::string("\"") + key + "\": " + e.what());
    }
  }

  const Json& object_;
};

// Encodes a value to wire bytes in one step, and decodes text into a value in one step.
template <typename T>
std::string encodeWire(const T& value) {
  return encodeSortedKeysJSON(encodeJson(value));
}
template <typename T>
T decodeWire(std::string_view text) {
  return decodeJson<T>(parseJson(text));
}

}  // namespace kv::core
