#pragma once

// Small helpers for the pairing tests: hex literals and exception matching.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/bytes.h"
#include "platform/encoding.h"
#include "transport/signalling/crypto_error.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling::testing {

inline Bytes hex(std::string_view text) {
  auto bytes = platform::hexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << text;
  return bytes.value_or(Bytes{});
}

inline Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// The kind of TransportError `f` throws; fails the test when it throws anything else or nothing.
template <typename F>
std::optional<TransportError::Kind> transportErrorOf(F&& f) {
  try {
    f();
  } catch (const TransportError& e) {
    return e.kind();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw another error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "did not throw";
  return std::nullopt;
}

template <typename F>
std::optional<CryptoError::Kind> cryptoErrorOf(F&& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.kind();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw another error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "did not throw";
  return std::nullopt;
}

}  // namespace kv::signalling::testing
