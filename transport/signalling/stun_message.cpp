/*
 * Builds the 20-byte STUN Binding request and reads the external address out of a Binding success
 * response. parseStunResponse checks the header first, then walks the attributes in order. It
 * hands each address value to decodeStunAddress, with the 16 bytes of cookie and transaction id as
 * the XOR key, or with no key. Nothing is kept between calls.
 */
#include "transport/signalling/stun_message.h"

#include <algorithm>
#include <cstdio>

namespace kv::signalling {
namespace {

constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kMappedAddress = 0x0001;

// Reads a big-endian value. Callers keep offset + 1 inside the span: decodeStunAddress through its
// 8-byte check, and the attribute loop through offset + 4 <= end.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

}  // namespace

std::array<std::uint8_t, 20> makeStunBindingRequest(const StunTransactionId& transaction_id) {
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction_id.begin(), transaction_id.end(), request.begin() + 8);
  return request;
}

std::optional<MappedAddress> decodeStunAddress(std::span<const std::uint8_t> value,
                                               const std::array<std::uint8_t, 16>* key) {
  if (value.size() < 8) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = readU16(value, 2);
  std::array<std::uint8_t, 16> address{};
  // Capped at 16, so an over-long value is cut. IPv4 uses only the first four bytes, which with a
  // key are XOR-ed with the cookie alone.
  const std::size_t address_size = std::min<std::size_t>(value.size() - 4, address.size());
  for (std::size_t i = 0; i < address_size; ++i) {
    address[i] = value[4 + i];
    if (key) address[i] ^= (*key)[i];
  }
  // The port is XOR-ed with the cookie's top 16 bits. For example, wire bytes A1 47 give 0xA147 ^
  // 0x2112 = 0x8055, which is port 32853.
  if (key) port ^= static_cast<std::uint16_t>(((*key)[0] << 8) | (*key)[1]);

  char text[64];
  if (family == 0x01 && address_size >= 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return MappedAddress{text, port};
  }
  // A family-2 value shorter than 20 bytes has too few address bytes and falls through to nullopt.
  if (family == 0x02 && address_size >= 16) {
    std::string host;
    for (std::size_t group = 0; group < 8; ++group) {
      std::snprintf(text, sizeof text, "%x", static_cast<unsigned>((address[2 * group] << 8) | address[2 * group + 1]));
      if (group) host += ':';
      host += text;
    }
    return MappedAddress{host, port};
  }
  return std::nullopt;
}

std::optional<MappedAddress> parseStunResponse(std::span<const std::uint8_t> datagram,
                                               const StunTransactionId& transaction_id) {
  if (datagram.size() < 20) return std::nullopt;
  if (datagram[0] != 0x01 || datagram[1] != 0x01) return std::nullopt;
  static constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
  if (!std::equal(std::begin(kCookie), std::end(kCookie), datagram.begin() + 4)) return std::nullopt;
  if (!std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8)) return std::nullopt;

  std::array<std::uint8_t, 16> key{};
  std::copy(datagram.begin() + 4, datagram.begin() + 20, key.begin());

  // Bytes past the declared message length are ignored. A declared length that runs past the
  // datagram is clipped to the datagram's size.
  const std::size_t end = std::min<std::size_t>(20 + readU16(datagram, 2), datagram.size());
  std::optional<MappedAddress> mapped;
  std::size_t offset = 20;
  while (offset + 4 <= end) {
    const std::uint16_t type = readU16(datagram, offset);
    const std::size_t length = readU16(datagram, offset + 2);
    // A truncated attribute ends the walk, but a MAPPED-ADDRESS already found before it is still
    // returned.
    if (offset + 4 + length > end) break;
    const auto value = datagram.subspan(offset + 4, length);
    if (type == kXorMappedAddress) {
      if (auto address = decodeStunAddress(value, &key)) return address;
    } else if (type == kMappedAddress && !mapped) {
      mapped = decodeStunAddress(value, nullptr);
    }
    // Values are padded to a multiple of four bytes, so a length of 5 advances the offset by 4 + 8
    // = 12.
    offset += 4 + (length + 3) / 4 * 4;
  }
  return mapped;
}

}  // namespace kv::signalling
