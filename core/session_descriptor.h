#pragma once

// The contract that names one viewing session between a host and a viewer, and the one
// protocol-version rule of the session model.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "core/wire_json.h"
#include "platform/encoding.h"

namespace kv::core {

// Raised when two ends cannot agree on the session contract. Carries no text for the user; the
// case alone says what went wrong.
class SessionContractError : public std::exception {
 public:
  enum Case {
    unsupportedProtocol,  // the descriptor names a protocol version other than the current one
  };

  explicit SessionContractError(Case c) : case_(c) {}
  Case kind() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const SessionContractError& a, const SessionContractError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

struct SessionDescriptor {
  // The only protocol version either end speaks.
  static constexpr std::int64_t current_protocol_version = 1;

  std::int64_t protocol_version = current_protocol_version;
  platform::Uuid session_id;
  platform::Uuid session_epoch;  // the value every input event of this connection carries
  std::string peer_id;           // the identity of the other end
  std::uint64_t geometry_revision = 0;  // the display geometry revision in force

  bool operator==(const SessionDescriptor&) const = default;

  // Returns when protocol_version is the current one; otherwise throws
  // SessionContractError::unsupportedProtocol. Changes nothing.
  void validateProtocol() const;

  Json toJson() const;
  static SessionDescriptor fromJson(const Json& json);  // throws JsonError; all keys required
};

}  // namespace kv::core

template <>
struct std::hash<kv::core::SessionContractError> {
  std::size_t operator()(const kv::core::SessionContractError& e) const noexcept {
    return std::hash<int>()(e.kind());
  }
};
