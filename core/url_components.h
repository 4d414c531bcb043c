#pragma once

// A small reader and writer of URL text (RFC 3986), enough for the links this system makes and
// reads itself. It never resolves against a base URL and never reads "+" as a space.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::core {

// The parts of one URL reference, each as written (still percent-encoded). A part that the text
// does not have is absent; one that is there but empty ("x://h?" has an empty query) is present.
struct UrlComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> user_info;  // everything before "@" in the authority (user and password)
  std::optional<std::string> host;       // present whenever there is an authority ("//")
  std::optional<std::string> port;       // the digits after ":" in the authority, possibly none
  std::string path;
  std::optional<std::string> query;  // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool operator==(const UrlComponents&) const = default;

  // Nothing when the text is not a URL reference: a character that is not allowed where it stands
  // (spaces, non-ASCII bytes, "#" inside a fragment...), a "%" without two hexadecimal digits
  // after it, a malformed scheme or a port that is not all digits.
  static std::optional<UrlComponents> split(std::string_view text);
};

struct UrlQueryItem {
  std::string name;
  std::optional<std::string> value;  // absent when the item has no "="; "" when it has "=" and nothing after

  bool operator==(const UrlQueryItem&) const = default;
};

// Splits a query at every "&" and each item at its first "=", percent-decoding names and values.
// An empty query has no items; every other "&" separates two items, so "a=1&" has two. Nothing
// when a "%" lacks two hexadecimal digits or a decoded name or value is not UTF-8.
std::optional<std::vector<UrlQueryItem>> decodeQueryItems(std::string_view query);

// The query text for these items: name=value joined by "&", with everything but letters, digits
// and "-._~!$'()*,;:@/?" percent-encoded (so "&", "=", "+" and "#" inside a name or value can't
// be misread by any reader). An item without a value is written without "=".
std::string encodeQueryItems(const std::vector<UrlQueryItem>& items);

// The value of the first query item of `url` named `name` that has a value ("" counts as one),
// passing over items of that name written without "=". Nothing when no such item exists or the
// URL or its query does not read.
std::optional<std::string> firstQueryValue(std::string_view url, std::string_view name);

}  // namespace kv::core
