#include "quenda/crashnest/qcr_values.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kv::quenda {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool QCRBoolFromText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  while (at < text.size() && text[at] == '0') ++at;
  if (at >= text.size()) return false;
  const char c = text[at];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

double QCRDoubleFromText(std::string_view text) {
  const std::string copy(text);
  const char* start = copy.c_str();
  while (isBlank(*start)) ++start;
  // Only a plain decimal number: no hexadecimal, infinity or NaN words.
  const char* p = start;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && !(*p == '.' && std::isdigit(static_cast<unsigned char>(p[1])))) {
    return 0;
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  return end == start ? 0 : value;
}

std::optional<bool> QCRBoolValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return QCRBoolFromText(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> QCRDoubleValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return QCRDoubleFromText(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::uint32_t> QCRUInt32Value(const nlohmann::json& value) {
  if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
  const auto number = QCRDoubleValue(value);
  if (!number) return std::nullopt;
  const double whole = std::trunc(*number);
  if (!std::isfinite(whole) || whole <= -9.2e18 || whole >= 9.2e18) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
}

}  // namespace kv::quenda
