/*
 * Typed getters of Defaults, each built on the one virtual value() lookup. A missing key or a
 * value of another variant kind yields nothing.
 */
#include "platform/defaults.h"

namespace kv::platform {
namespace {

// Copies the stored alternative out only when the variant holds exactly T; no kind is converted to
// another.
template <typename T>
std::optional<T> valueOfKind(const Defaults& defaults, const std::string& key) {
  const auto stored = defaults.value(key);
  if (!stored) return std::nullopt;
  if (const auto* value = std::get_if<T>(&*stored)) return *value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Defaults::string(const std::string& key) const { return valueOfKind<std::string>(*this, key); }

std::optional<double> Defaults::number(const std::string& key) const {
  const auto stored = value(key);
  if (!stored) return std::nullopt;
  if (const auto* value = std::get_if<double>(&*stored)) return *value;
  // Only number() widens: a stored int64 of 3 reads as 3.0, while integer() on a stored 3.0 gives
  // nothing. Integers beyond 2^53 may lose precision here.
  if (const auto* value = std::get_if<std::int64_t>(&*stored)) return static_cast<double>(*value);
  return std::nullopt;
}

std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
  return valueOfKind<std::int64_t>(*this, key);
}

std::optional<bool> Defaults::boolean(const std::string& key) const { return valueOfKind<bool>(*this, key); }

std::optional<Bytes> Defaults::data(const std::string& key) const { return valueOfKind<Bytes>(*this, key); }

std::optional<Date> Defaults::date(const std::string& key) const { return valueOfKind<Date>(*this, key); }

}  // namespace kv::platform
