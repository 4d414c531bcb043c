#pragma once

// STUN Binding (RFC 5389) as the network check uses it: the 20-byte request without
// attributes, and the reading of a success response's mapped address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace kv::signalling {

using StunTransactionId = std::array<std::uint8_t, 12>;

// The external address a STUN server saw.
struct MappedAddress {
  std::string host;  // dotted IPv4, or eight lower-case hex groups without zero compression
  std::uint16_t port = 0;
  bool operator==(const MappedAddress&) const = default;
};

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

// Binding request: type 0x0001, length 0, the magic cookie, the transaction id.
std::array<std::uint8_t, 20> makeStunBindingRequest(const StunTransactionId& transaction_id);

// The mapped address of a Binding success response carrying `transaction_id`. The first
// XOR-MAPPED-ADDRESS that decodes wins over any MAPPED-ADDRESS; otherwise the first
// MAPPED-ADDRESS that decodes. Nothing for anything else, including a truncated attribute
// (attributes before it still count).
std::optional<MappedAddress> parseStunResponse(std::span<const std::uint8_t> datagram,
                                               const StunTransactionId& transaction_id);

// One (XOR-)MAPPED-ADDRESS value: reserved byte, family (1 IPv4, 2 IPv6), port, address. With
// `key` (the 16 bytes of cookie and transaction id) the port and address are XOR-ed with it.
std::optional<MappedAddress> decodeStunAddress(std::span<const std::uint8_t> value,
                                               const std::array<std::uint8_t, 16>* key);

}  // namespace kv::signalling
