#pragma once

// The outer signalling frame: the whole payload of one local frame or one relay binary
// message. It carries a signed pairing hello or one sealed envelope.

#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"
#include "transport/signalling/handshake_hello.h"
#include "transport/signalling/secure_envelope.h"

namespace kv::signalling {

struct WireMessage {
  // Kind values; compared exactly. A well-formed message of another kind is read without
  // error; the receiver answers it as malformed.
  static constexpr const char* kind_host_hello = "hostHello";
  static constexpr const char* kind_client_hello = "clientHello";
  static constexpr const char* kind_secure = "secure";

  std::string kind;
  std::optional<SignedHello> hello;        // in "hostHello" and "clientHello"
  std::optional<SecureEnvelope> envelope;  // in "secure"

  bool operator==(const WireMessage&) const = default;

  core::Json toJson() const;
  static WireMessage fromJson(const core::Json& json);  // throws core::JsonError
};

// The frame's wire bytes (sorted keys). Throws core::JsonError when it cannot be written.
std::string encodeWireMessage(const WireMessage& message);
// Throws core::JsonError for bytes that are not a readable frame.
WireMessage decodeWireMessage(std::string_view text);

}  // namespace kv::signalling
