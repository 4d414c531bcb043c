#pragma once

#include <stdexcept>
#include <string>

namespace kv::signalling {

// A failure of a cryptographic primitive: a key or parameter of the wrong size, a tag or
// signature that does not verify, or the library itself failing. The pairing and envelope code
// passes these on unchanged; only its own protocol checks become a TransportError.
class CryptoError : public std::runtime_error {
 public:
  enum class Kind {
    incorrect_key_size,        // a raw key is not the size its algorithm needs
    incorrect_parameter_size,  // a nonce, box or other input is too short or too long
    authentication_failure,    // an AEAD tag did not verify
    underlying_failure,        // the library refused (e.g. a low-order X25519 point)
  };

  CryptoError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The library refused: what every primitive throws when an OpenSSL call fails.
[[noreturn]] inline void throwUnderlyingFailure(const char* what) {
  throw CryptoError(CryptoError::Kind::underlying_failure, what);
}

}  // namespace kv::signalling
