#pragma once

// The one-time ticket with which a viewer finds and authenticates this host: where to connect,
// a random token whose 32 bytes both ends use as the pairing secret, the host's public identity
// key and an expiry at most two minutes ahead. It travels as a URL (shown as a QR code):
//
//   kestrelvane://pair?host=…&port=…&token=…&host_public_key=…&expires_at=…
//
// where expires_at is written in seconds since 1970 (unlike the JSON form, which uses the
// shared date convention of seconds since 2001).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"
#include "platform/bytes.h"
#include "platform/date.h"

namespace kv::core {

// The failures of invitations and of the invitation registry. Carries no text for the user: the
// peer reports pairing failures in its own status lines.
class PairingError : public std::exception {
 public:
  enum Case {
    malformedInvitation,    // a field, the validity period, the current time or a URL breaks a rule
    expiredInvitation,      // the current time is at or after expires_at
    unknownInvitation,      // the registry holds no invitation with the token
    consumedInvitation,     // the registry's invitation was already used, or a token came twice
    randomGenerationFailed, // the system's secure random generator failed
  };

  explicit PairingError(Case c) : case_(c) {}
  Case kind() const { return case_; }
  const char* what() const noexcept override;  // the case name, for logs

  friend bool operator==(const PairingError& a, const PairingError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

struct PairingInvitation {
  // The longest validity an invitation may be created with, in seconds.
  static constexpr double max_validity = 120;
  // The longest invitation URL the parser reads, in bytes.
  static constexpr std::size_t max_url_bytes = 8192;

  std::string host;           // address or name the viewer connects to
  std::uint16_t port = 0;     // TCP port of the host's local listener
  std::string token;          // 32 random bytes, base64url without padding: 43 characters
  std::string host_public_key;  // the host's identity key, standard base64
  Date expires_at;            // the instant after which the invitation is void

  bool operator==(const PairingInvitation&) const = default;

  // A fresh invitation with a new random token, valid for `validity` seconds from `now`
  // (0 < validity <= 120). Throws malformedInvitation for a bad validity or any bad field,
  // randomGenerationFailed when no random bytes can be drawn.
  static PairingInvitation create(std::string host, std::uint16_t port, std::string host_public_key, Date now,
                                  double validity);

  // Parses the URL form and checks the fields; does not check expiry. Throws
  // malformedInvitation for anything that is not exactly an invitation URL.
  static PairingInvitation fromURL(std::string_view url);

  // The URL form. Always succeeds.
  std::string encodedURL() const;

  // The field check, then the expiry check against `now`. Throws malformedInvitation (also for a
  // non-finite `now`) before expiredInvitation when both apply.
  void validate(Date now) const;

  // Throws malformedInvitation when a field breaks a rule: an empty, over-long (253 bytes) or
  // white-space/control/format-character host or one holding "/", "?", "#" or "@"; port 0; a
  // token that is not the canonical 43-character base64url text of 32 bytes; a public key that
  // is empty or over 4096 bytes; a non-finite expiry.
  void validateFields() const;

  // JSON form: "host", "port", "token", "host_public_key", "expires_at", all required.
  // Decoding checks types and ranges only; validate() judges the values.
  Json toJson() const;
  static PairingInvitation fromJson(const Json& json);
};

// The 32 secret bytes an invitation token stands for: the token with "-" mapped to "+", "_" to
// "/" and one "=" appended, decoded as standard base64. Nothing unless that gives exactly 32
// bytes.
std::optional<Bytes> invitationTokenBytes(std::string_view token);

}  // namespace kv::core

template <>
struct std::hash<kv::core::PairingError> {
  std::size_t operator()(const kv::core::PairingError& e) const noexcept { return std::hash<int>()(e.kind()); }
};
