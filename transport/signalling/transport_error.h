#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace kv::signalling {

// The error of the whole transport module. Each kind has one fixed user-facing sentence
// (`what()` / `errorDescription()`); a keychain failure also carries the store's status, which
// is for logs and tests only: every status shows the same sentence.
class TransportError : public std::exception {
 public:
  enum class Kind {
    keychain,        // a secret-store call failed with status()
    authentication,  // a pairing or envelope check failed
    malformed,       // a message or payload is not acceptable to send or to read
    expired,         // a pairing invitation is past its expiry
    unavailable,     // a needed local resource is missing (random generator, local address)
    congested,       // a send would exceed the transport's queue limit
  };

  static TransportError keychain(std::int32_t status) { return TransportError(Kind::keychain, status); }
  static TransportError authentication() { return TransportError(Kind::authentication); }
  static TransportError malformed() { return TransportError(Kind::malformed); }
  static TransportError expired() { return TransportError(Kind::expired); }
  static TransportError unavailable() { return TransportError(Kind::unavailable); }
  static TransportError congested() { return TransportError(Kind::congested); }

  Kind kind() const noexcept { return kind_; }
  // The secret-store status of a keychain error; 0 for every other kind.
  std::int32_t status() const noexcept { return status_; }

  std::string_view errorDescription() const noexcept { return description(kind_); }
  const char* what() const noexcept override { return description(kind_).data(); }

  // The sentence of a kind; the returned view is NUL-terminated.
  static std::string_view description(Kind kind) noexcept;

  friend bool operator==(const TransportError& a, const TransportError& b) noexcept {
    return a.kind_ == b.kind_ && a.status_ == b.status_;
  }

 private:
  explicit TransportError(Kind kind, std::int32_t status = 0) : kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_;
};

}  // namespace kv::signalling
