#include "core/pairing_invitation.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <locale.h>
#include <vector>

#include "core/url_components.h"
#include "platform/encoding.h"
#include "platform/random.h"

namespace kv::core {
namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxPublicKeyBytes = 4096;
constexpr std::size_t kTokenLength = 43;
constexpr std::size_t kTokenBytes = 32;
constexpr std::string_view kScheme = "kestrelvane";
constexpr std::string_view kHost = "pair";

[[noreturn]] void malformed() { throw PairingError(PairingError::malformedInvitation); }

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// White space, line breaks, control and format characters (categories Z*, Cc, Cf) would let a
// host name hide or split what the user and the viewer see. Ill-formed UTF-8 fails too.
bool hasOnlyVisibleCharacters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());  // the caller bounds the size
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return false;
    if (U_GET_GC_MASK(c) & (U_GC_Z_MASK | U_GC_CC_MASK | U_GC_CF_MASK)) return false;
  }
  return true;
}

// The shortest decimal text that reads back to the same double, never in exponent form and
// always with a fractional part ("1700000000.0").
std::string plainDecimal(double value) {
  // A double in fixed notation needs at most 309 integral and 767 fractional significant digits.
  std::array<char, 1200> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (result.ec != std::errc()) return "0.0";  // unreachable for a double; keeps the text well-formed
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Decimal digits with an optional "+", leading zeros allowed; "-" only in front of zero.
std::optional<std::uint16_t> readPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A C-locale floating-point number filling the whole text, finite.
std::optional<double> readFiniteDouble(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (text.empty() || c_locale == locale_t{}) return std::nullopt;
  // strtod would skip leading white space; the value must be the whole text.
  const char first = text.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) return std::nullopt;  // also catches an embedded NUL
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

const char* PairingError::what() const noexcept {
  switch (case_) {
    case malformedInvitation: return "malformedInvitation";
    case expiredInvitation: return "expiredInvitation";
    case unknownInvitation: return "unknownInvitation";
    case consumedInvitation: return "consumedInvitation";
    case randomGenerationFailed: return "randomGenerationFailed";
  }
  return "PairingError";
}

std::optional<Bytes> invitationTokenBytes(std::string_view token) {
  std::string mapped(token);
  for (char& c : mapped) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  mapped += '=';
  auto bytes = platform::base64Decode(mapped);
  if (!bytes || bytes->size() != kTokenBytes) return std::nullopt;
  return bytes;
}

PairingInvitation PairingInvitation::create(std::string host, std::uint16_t port, std::string host_public_key,
                                            Date now, double validity) {
  if (!(validity > 0 && validity <= max_validity)) malformed();  // NaN fails here too
  const auto random = platform::secureRandomBytes(kTokenBytes);
  if (!random) throw PairingError(PairingError::randomGenerationFailed);
  PairingInvitation invitation{std::move(host), port, platform::base64UrlEncode(*random),
                               std::move(host_public_key), now.adding(validity)};
  invitation.validate(now);
  return invitation;
}

void PairingInvitation::validateFields() const {
  if (host.empty() || host.size() > kMaxHostBytes) malformed();
  if (!hasOnlyVisibleCharacters(host)) malformed();
  if (host.find_first_of("/?#@") != std::string::npos) malformed();
  if (port == 0) malformed();
  if (token.size() != kTokenLength) malformed();
  for (const char c : token)
    if (!isTokenChar(c)) malformed();
  // The strict decoder refuses non-zero unused bits in the last character, so only the one
  // canonical spelling of the 32 bytes gets through.
  if (!invitationTokenBytes(token)) malformed();
  if (host_public_key.empty() || host_public_key.size() > kMaxPublicKeyBytes) malformed();
  if (!std::isfinite(expires_at.unixSeconds())) malformed();
}

void PairingInvitation::validate(Date now) const {
  validateFields();
  if (!std::isfinite(now.unixSeconds())) malformed();
  if (!(now < expires_at)) throw PairingError(PairingError::expiredInvitation);
}

std::string PairingInvitation::encodedURL() const {
  const std::vector<UrlQueryItem> items{
      {"host", host},
      {"port", std::to_string(port)},
      {"token", token},
      {"host_public_key", host_public_key},
      {"expires_at", plainDecimal(expires_at.unixSeconds())},
  };
  return std::string(kScheme) + "://" + std::string(kHost) + "?" + encodeQueryItems(items);
}

PairingInvitation PairingInvitation::fromURL(std::string_view url) {
  if (url.size() > max_url_bytes) malformed();
  const auto parts = UrlComponents::split(url);
  if (!parts) malformed();
  if (parts->scheme != kScheme || parts->host != kHost) malformed();
  if (!parts->path.empty() || parts->fragment || parts->user_info || parts->port) malformed();
  if (!parts->query) malformed();
  const auto items = decodeQueryItems(*parts->query);
  if (!items || items->size() != 5) malformed();

  const std::string* host_text = nullptr;
  const std::string* port_text = nullptr;
  const std::string* token_text = nullptr;
  const std::string* key_text = nullptr;
  const std::string* expiry_text = nullptr;
  for (const auto& item : *items) {
    if (!item.value) malformed();
    const std::string** slot = nullptr;
    if (item.name == "host") slot = &host_text;
    else if (item.name == "port") slot = &port_text;
    else if (item.name == "token") slot = &token_text;
    else if (item.name == "host_public_key") slot = &key_text;
    else if (item.name == "expires_at") slot = &expiry_text;
    else malformed();
    if (*slot) malformed();  // a name given twice
    *slot = &*item.value;
  }

  const auto port_value = readPort(*port_text);
  if (!port_value) malformed();
  const auto expiry = readFiniteDouble(*expiry_text);
  if (!expiry) malformed();

  PairingInvitation invitation{*host_text, *port_value, *token_text, *key_text, Date::fromUnix(*expiry)};
  invitation.validateFields();
  return invitation;
}

Json PairingInvitation::toJson() const {
  return JsonObjectWriter()
      .field("host", host)
      .field("port", port)
      .field("token", token)
      .field("host_public_key", host_public_key)
      .field("expires_at", expires_at)
      .take();
}

PairingInvitation PairingInvitation::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  return {r.required<std::string>("host"), r.required<std::uint16_t>("port"), r.required<std::string>("token"),
          r.required<std::string>("host_public_key"), r.required<Date>("expires_at")};
}

}  // namespace kv::core
