#pragma once

// Builds STUN responses byte by byte, for parser tests and for in-test responders.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "transport/signalling/stun_message.h"

namespace kv::signalling::testing_support {

struct StunAttribute {
  std::uint16_t type;
  Bytes value;
  std::optional<std::uint16_t> declared_length = std::nullopt;  // to lie about the length
};

inline Bytes stunAddressValue(std::uint8_t family, std::uint16_t port, const Bytes& address,
                              const std::array<std::uint8_t, 16>* key = nullptr) {
  Bytes value{0, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  if (key) {
    value[2] ^= (*key)[0];
    value[3] ^= (*key)[1];
  }
  for (std::size_t i = 0; i < address.size(); ++i) value.push_back(address[i] ^ (key && i < 16 ? (*key)[i] : 0));
  return value;
}

inline std::array<std::uint8_t, 16> stunKey(const StunTransactionId& id) {
  std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key.begin() + 4);
  return key;
}

// A success response (type 0x0101) whose length field covers the attributes unless given.
inline Bytes stunResponse(const StunTransactionId& id, const std::vector<StunAttribute>& attributes,
                          std::optional<std::uint16_t> message_length = std::nullopt,
                          std::uint16_t type = 0x0101) {
  Bytes body;
  for (const auto& attribute : attributes) {
    const std::uint16_t length = attribute.declared_length.value_or(static_cast<std::uint16_t>(attribute.value.size()));
    body.insert(body.end(), {static_cast<std::uint8_t>(attribute.type >> 8), static_cast<std::uint8_t>(attribute.type),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    body.insert(body.end(), attribute.value.begin(), attribute.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  const std::uint16_t length = message_length.value_or(static_cast<std::uint16_t>(body.size()));
  Bytes message{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
  message.insert(message.end(), id.begin(), id.end());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

}  // namespace kv::signalling::testing_support
