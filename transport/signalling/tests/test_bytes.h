#pragma once

// Small helpers for the signalling tests: hex literals, exception matching and a recorder of
// what a transport reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/encoding.h"
#include "transport/signalling/crypto_error.h"
#include "transport/signalling/signaling_transport.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling::testing {

inline Bytes hex(std::string_view text) {
  auto bytes = platform::hexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << text;
  return bytes.value_or(Bytes{});
}

inline Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// The kind of `Error` that `f` throws; fails the test when it throws anything else or nothing.
template <typename Error, typename F>
std::optional<typename Error::Kind> errorKindOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw another error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "did not throw";
  return std::nullopt;
}

template <typename F>
std::optional<TransportError::Kind> transportErrorOf(F&& f) {
  return errorKindOf<TransportError>(std::forward<F>(f));
}
template <typename F>
std::optional<CryptoError::Kind> cryptoErrorOf(F&& f) {
  return errorKindOf<CryptoError>(std::forward<F>(f));
}

// What one transport reported, in order.
struct Recorder {
  std::vector<std::string> events;
  std::vector<Bytes> messages;
  int failures = 0;

  void attach(SignalingTransport& transport) {
    transport.on_ready = [this] { events.push_back("ready"); };
    transport.on_message = [this](const Bytes& m) {
      events.push_back("message");
      messages.push_back(m);
    };
    transport.on_failure = [this] {
      events.push_back("failure");
      ++failures;
    };
  }
  bool ready() const { return !events.empty() && events.front() == "ready"; }
};

}  // namespace kv::signalling::testing
