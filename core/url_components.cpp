/*
 * Splits URL reference text into its parts and checks that each part uses only the characters
 * allowed where it stands, with every "%" followed by two hexadecimal digits. It also reads and
 * writes the "&"-separated name=value items of a query. split peels the text from the front in a
 * fixed order: scheme, authority, path, query, fragment. The authority goes to splitAuthority,
 * which fills user_info, host and port of the same UrlComponents. firstQueryValue chains split,
 * decodeQueryItems and a search by name.
 */
#include "core/url_components.h"

#include <algorithm>
#include <cstdint>

#include "platform/encoding.h"
#include "platform/text.h"

namespace kv::core {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every byte either belongs to the part's own set or starts a %HH sequence.
template <typename Allowed>
bool isWellFormedPart(std::string_view text, Allowed allowed) {
  // The loop index is also advanced inside the body, so a percent sequence is consumed as one unit
  // of three bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two more bytes after it. In "ab%4" the "%" is at i = 2 and only 2 bytes
      // remain, so the text is refused.
      if (text.size() - i < 3) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      // Together with the loop's ++i, this steps over both hex digits, so they are never checked
      // against `allowed`.
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool isPathChar(char c) { return isPchar(c) || c == '/'; }
bool isQueryChar(char c) { return isPchar(c) || c == '/' || c == '?'; }
bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isUserInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
// Used only for the text between "[" and "]", so the ":" separating address groups passes while a
// second "[" or "]" inside is refused.
bool isIpLiteralChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

bool isScheme(std::string_view text) {
  // An empty scheme (text such as ":x") fails here, which makes the whole split fail rather than
  // treating ":x" as a path.
  if (text.empty() || !isAlpha(text[0])) return false;
  for (const char c : text)
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

bool splitAuthority(std::string_view authority, UrlComponents& out) {
  // The first "@" ends the user info. A later "@" cannot pass, because neither host character set
  // allows it.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const auto user_info = authority.substr(0, at);
    if (!isWellFormedPart(user_info, isUserInfoChar)) return false;
    out.user_info = std::string(user_info);
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view after_host;
  // A bracketed host is kept with its brackets. Only the text between them is checked, and that
  // text may be empty.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    if (!isWellFormedPart(host.substr(1, host.size() - 2), isIpLiteralChar)) return false;
    after_host = authority.substr(close + 1);
    // After "]" only a port may follow, so "[::1]x" is refused.
    if (!after_host.empty() && after_host[0] != ':') return false;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (!isWellFormedPart(host, isRegNameChar)) return false;
    if (colon != std::string_view::npos) after_host = authority.substr(colon);
  }
  out.host = std::string(host);
  if (!after_host.empty()) {
    // Drops the leading ":", so "h:" yields a present, empty port and "h:80" yields "80".
    const auto port = after_host.substr(1);
    for (const char c : port)
      if (!isDigit(c)) return false;
    out.port = std::string(port);
  }
  return true;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = platform::percentDecode(text);
  // A name or value that decodes to bytes that are not UTF-8 fails the same way as a bad "%"
  // sequence.
  if (!out || !platform::isValidUtf8(*out)) return std::nullopt;
  return out;
}

// These are the sub-delimiters without "&", "=" and "+", plus ":@/?". The three left out, along
// with "#" and "%", are always escaped, so encoded items split back at the same places.
bool isLiteralInQueryItem(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*':
    case ',': case ';': case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

void appendPercentEncoded(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (isLiteralInQueryItem(c)) {
      out += c;
    } else {
      // Upper-case hex of each byte. A space becomes "%20", and a byte 0xC3 of UTF-8 text becomes
      // "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

}  // namespace

std::optional<UrlComponents> UrlComponents::split(std::string_view text) {
  UrlComponents out;
  // A scheme is everything before the first ":", if that comes before any "/", "?" or "#".
  if (const auto end = text.find_first_of(":/?#"); end != std::string_view::npos && text[end] == ':') {
    const auto scheme = text.substr(0, end);
    if (!isScheme(scheme)) return std::nullopt;
    out.scheme = std::string(scheme);
    text.remove_prefix(end + 1);
  }
  // After the scheme (if any), "//" is what marks an authority. Without it, host stays absent.
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const auto end = text.find_first_of("/?#");
    if (!splitAuthority(text.substr(0, end), out)) return std::nullopt;
    // When the authority runs to the end of the text, everything is consumed and the path, query
    // and fragment come out empty or absent.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const auto path_end = text.find_first_of("?#");
  const auto path = text.substr(0, path_end);
  if (!isWellFormedPart(path, isPathChar)) return std::nullopt;
  out.path = std::string(path);
  text.remove_prefix(path.size());
  // The path stopped at the first "?" or "#", so what is left starts with one of them or is empty.
  if (!text.empty() && text[0] == '?') {
    text.remove_prefix(1);
    const auto query = text.substr(0, text.find('#'));
    if (!isWellFormedPart(query, isQueryChar)) return std::nullopt;
    out.query = std::string(query);
    text.remove_prefix(query.size());
  }
  if (!text.empty()) {  // what remains starts with "#"
    const auto fragment = text.substr(1);
    // Fragments use the query's character set. A second "#" is not in it, so "x#a#b" fails.
    if (!isWellFormedPart(fragment, isQueryChar)) return std::nullopt;
    out.fragment = std::string(fragment);
  }
  return out;
}

std::optional<std::vector<UrlQueryItem>> decodeQueryItems(std::string_view query) {
  std::vector<UrlQueryItem> items;
  // Only a fully empty query has zero items. The single "&" still gives two items, each with an
  // empty name and no value.
  if (query.empty()) return items;
  while (true) {
    const auto end = query.find('&');
    const auto item = query.substr(0, end);
    // Only the first "=" splits, so in "a=b=c" the name is "a" and the value is "b=c".
    const auto equals = item.find('=');
    UrlQueryItem decoded;
    auto name = percentDecoded(item.substr(0, equals));
    if (!name) return std::nullopt;
    decoded.name = std::move(*name);
    if (equals != std::string_view::npos) {
      decoded.value = percentDecoded(item.substr(equals + 1));
      if (!decoded.value) return std::nullopt;
    }
    items.push_back(std::move(decoded));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return items;
}

std::string encodeQueryItems(const std::vector<UrlQueryItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (i > 0) out += '&';
    appendPercentEncoded(item.name, out);
    if (item.value) {
      out += '=';
      appendPercentEncoded(*item.value, out);
    }
  }
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view url, std::string_view name) {
  const auto parts = UrlComponents::split(url);
  // A URL without "?" gives nothing, while one ending in "?" goes on to an empty item list.
  if (!parts || !parts->query) return std::nullopt;
  const auto items = decodeQueryItems(*parts->query);
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    // An item without "=" has no value and is passed over, so in "a&a=2" the answer is "2".
    if (item.name == name && item.value) return item.value;
  }
  return std::nullopt;
}

}  // namespace kv::core
