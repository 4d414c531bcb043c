#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace kv::platform {

// Standard Base64 ("+", "/", "=" padding, no line breaks).
std::string base64Encode(const Bytes& bytes);
// Strict: the standard alphabet, correct padding, no white space. Nothing on any fault.
std::optional<Bytes> base64Decode(std::string_view text);

// Base64url ("-", "_", no padding).
std::string base64UrlEncode(const Bytes& bytes);
// Accepts the url alphabet with or without padding. Nothing on any fault.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string hexEncode(const Bytes& bytes);
// Either case, even length. Nothing on any fault.
std::optional<Bytes> hexDecode(std::string_view text);

// `text` with every byte that `keep` refuses written as %XX (upper-case hexadecimal).
std::string percentEncode(std::string_view text, const std::function<bool(unsigned char)>& keep);
// `text` with each %XX (either case) decoded; nothing when a "%" lacks its two digits.
std::optional<std::string> percentDecode(std::string_view text);

// A 128-bit UUID. Its text is the 36-character 8-4-4-4-12 form, written in upper case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID.
  static Uuid random();
  // Either case; exactly 36 characters with hyphens in place. Nothing on any fault.
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kv::platform
