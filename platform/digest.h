#pragma once

// SHA-256 (relay room identifiers, identity codes, the pairing transcript digest).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace kv::platform {

// A running SHA-256 computation. Feed it with update() (or updateSHA256), then finish() once
// for the 32-byte digest; after finish() the object starts over as a fresh computation.
class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const std::uint8_t* data, std::size_t size);
  void update(const Bytes& data) { update(data.data(), data.size()); }
  Digest finish();

  // The digest of one buffer in one step.
  static Digest of(const Bytes& data);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The UTF-8 bytes of a text (no terminator, no byte-order mark). Our strings already hold
// UTF-8, so this is a byte copy.
Bytes utf8Data(std::string_view text);

// Feeds every byte of `data`, in order, into `hash`; an empty buffer feeds nothing.
void updateSHA256(Sha256& hash, const Bytes& data);

// One two-digit lower-case hexadecimal text per digest byte, in order; joined without a
// separator they give the 64-digit identifier.
std::vector<std::string> sha256HexPairs(const Sha256::Digest& digest);

}  // namespace kv::platform
