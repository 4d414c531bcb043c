#include "transport/backend/token_lifetime.h"

#include <charconv>
#include <cmath>
#include <string>

namespace kv::backend {
namespace {

bool isPlainDecimal(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  bool dot = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

}  // namespace

double tokenLifetimeSeconds(const core::Json* value) {
  if (!value || !value->is_string()) return kDefaultTokenLifetimeSeconds;
  const std::string& text = value->get_ref<const std::string&>();
  if (!isPlainDecimal(text)) return kDefaultTokenLifetimeSeconds;
  // from_chars is locale-independent and takes no leading "+".
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  double seconds = 0;
  const auto [stop, error] = std::from_chars(begin, end, seconds, std::chars_format::fixed);
  if (error != std::errc() || stop != end || !std::isfinite(seconds)) return kDefaultTokenLifetimeSeconds;
  return seconds - 120;
}

}  // namespace kv::backend
