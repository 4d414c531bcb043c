// Hostile hellos: a signalling frame (or a bare signed hello) from the network is decoded and
// checked by both roles. The first byte picks the mode:
//   even: the rest is a frame; decode it and verify it as a host hello (viewer side) and as a
//         client hello (host side);
//   odd:  the rest is a signed hello whose fields are kept but which is signed and
//         authenticated properly again, so hostile names, sizes and ephemeral keys reach the
//         size checks and the key agreement.
// Only our own error types may come out.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire_json.h"
#include "transport/signalling/crypto_error.h"
#include "transport/signalling/key_derivation.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/transport_error.h"
#include "transport/signalling/wire_message.h"

namespace {

using namespace kv::signalling;

struct Fixture {
  kv::Bytes token = kv::Bytes(32, 0x33);
  Ed25519PrivateKey host_identity = Ed25519PrivateKey::fromRaw(kv::Bytes(32, 0x01));
  Ed25519PrivateKey viewer_identity = Ed25519PrivateKey::fromRaw(kv::Bytes(32, 0x02));
  X25519PrivateKey host_ephemeral = X25519PrivateKey::fromRaw(kv::Bytes(32, 0x03));
  X25519PrivateKey viewer_ephemeral = X25519PrivateKey::fromRaw(kv::Bytes(32, 0x04));

  PairingHandshake host() const {
    PairingHandshake h(host_identity, host_ephemeral, token, "Host", [](std::int64_t n) {
      return kv::Bytes(static_cast<std::size_t>(n), 0x05);
    });
    h.makeHostHello();
    return h;
  }
  PairingHandshake viewer() const {
    return PairingHandshake(viewer_identity, viewer_ephemeral, token, "Viewer",
                            [](std::int64_t n) { return kv::Bytes(static_cast<std::size_t>(n), 0x06); });
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::optional<SignedHello> decode(std::string_view text) {
  try {
    const auto json = kv::core::parseJson(text);
    if (json.is_object() && json.contains("kind")) return decodeWireMessage(text).hello;
    return SignedHello::fromJson(json);
  } catch (const kv::core::JsonError&) {
    return std::nullopt;
  }
}

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const TransportError&) {
  } catch (const CryptoError&) {
  } catch (const kv::core::JsonError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool resign = data[0] & 1;
  const auto hello = decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!hello) return 0;
  const Fixture& f = fixture();

  if (!resign) {
    guarded([&] {
      auto viewer = f.viewer();
      viewer.answerHostHello(*hello, hello->hello.identity);
    });
    guarded([&] {
      auto host = f.host();
      host.acceptClientHello(*hello);
    });
    return 0;
  }

  guarded([&] {
    auto host = f.host();
    SignedHello client = *hello;
    const kv::Bytes transcript = handshakeTranscript(*host.host_hello(), client.hello);
    client.signature = f.viewer_identity.sign(transcript);
    client.authentication = hmacSha256(f.token, transcript);
    host.acceptClientHello(client);
  });
  guarded([&] {
    auto host = f.host();
    SignedHello server = *hello;
    server.hello.identity = f.host_identity.publicKey().raw();
    const kv::Bytes transcript = handshakeTranscript(server.hello);
    server.signature = f.host_identity.sign(transcript);
    server.authentication = hmacSha256(f.token, transcript);
    auto viewer = f.viewer();
    const SignedHello answer = viewer.answerHostHello(server, server.hello.identity);
    viewer.deriveSecureSignaling(server.hello.ephemeral, server.hello, answer.hello, false);
  });
  return 0;
}
