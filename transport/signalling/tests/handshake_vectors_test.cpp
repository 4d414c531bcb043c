// Fixed handshakes recorded in data/handshake_vectors.json (computed by an independent
// implementation, see data/make_handshake_vectors.py). Every byte our side produces must match:
// a change to the JSON writer, the transcript or the crypto that would break pairing with
// existing viewers fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/wire_json.h"
#include "test_bytes.h"
#include "transport/signalling/identity_code.h"
#include "transport/signalling/key_derivation.h"
#include "transport/signalling/pairing_handshake.h"

#ifndef KV_SIGNALLING_TEST_DATA
#error "KV_SIGNALLING_TEST_DATA must name the test data directory"
#endif

namespace kv::signalling {
namespace {

using testing::hex;

// EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT cannot be used in a function that returns a
// value. If the file is missing, the read text is empty and nlohmann::json::parse throws.
nlohmann::json loadVectors() {
  std::ifstream in(std::string(KV_SIGNALLING_TEST_DATA) + "/handshake_vectors.json");
  EXPECT_TRUE(in.good()) << "handshake_vectors.json not found";
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// hexOf turns keys into the lowercase-or-whatever text that platform::hexEncode produces, so they
// can be compared with the recorded hex strings; a SymmetricKey is first copied into Bytes.
std::string hexOf(const Bytes& b) { return platform::hexEncode(b); }
std::string hexOf(const SymmetricKey& k) { return platform::hexEncode(Bytes(k.begin(), k.end())); }

// A nonce source that hands out one fixed nonce.
PairingHandshake::RandomSource fixedNonce(Bytes nonce) {
  // Every call returns the same recorded nonce, and each call is checked to request 32 bytes, the
  // nonce size the handshake asks for.
  return [nonce](std::int64_t count) {
    EXPECT_EQ(count, 32);
    return nonce;
  };
}

class HandshakeVectors : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The parsed vectors are loaded once per process and shared by every parameterised case.
  static const nlohmann::json& all() {
    static const nlohmann::json vectors = loadVectors();
    return vectors;
  }
  // GetParam() is the index into "cases"; s reads a string field of that case, and h reads a hex
  // field as bytes.
  const nlohmann::json& v() const { return all()["cases"][GetParam()]; }
  std::string s(const char* key) const { return v()[key].get<std::string>(); }
  Bytes h(const char* key) const { return hex(s(key)); }
};

TEST_P(HandshakeVectors, BothSidesReproduceEveryByte) {
  // The transcript label in the file must equal kTranscriptLabel; otherwise every transcript,
  // signature and key below would differ, so this stops early.
  ASSERT_EQ(all()["label"], std::string(kTranscriptLabel));
  const Bytes token = h("token");
  const auto host_identity = Ed25519PrivateKey::fromRaw(h("host_identity_seed"));
  const auto client_identity = Ed25519PrivateKey::fromRaw(h("client_identity_seed"));
  // Public keys derived from the recorded seeds are asserted first, because every signature and
  // identity code below depends on them.
  ASSERT_EQ(hexOf(host_identity.publicKey().raw()), s("host_identity_public"));
  ASSERT_EQ(hexOf(client_identity.publicKey().raw()), s("client_identity_public"));
  EXPECT_EQ(IdentityCode::make(host_identity.publicKey().raw()), s("host_identity_code"));
  EXPECT_EQ(IdentityCode::make(client_identity.publicKey().raw()), s("client_identity_code"));

  PairingHandshake host(host_identity, X25519PrivateKey::fromRaw(h("host_ephemeral_private")), token, s("host_name"),
                        fixedNonce(h("host_nonce")));
  PairingHandshake viewer(client_identity, X25519PrivateKey::fromRaw(h("client_ephemeral_private")), token,
                          s("client_name"), fixedNonce(h("client_nonce")));

  // Host hello.
  const SignedHello host_hello = host.makeHostHello();
  // Each stage of the host hello is compared separately (canonical JSON, transcript, signature,
  // HMAC, wire text), so a mismatch shows which stage changed.
  EXPECT_EQ(textOf(canonicalHelloJson(host_hello.hello)), s("host_hello_json"));
  EXPECT_EQ(hexOf(handshakeTranscript(host_hello.hello)), s("host_transcript"));
  EXPECT_EQ(hexOf(host_hello.signature), s("host_signature"));
  EXPECT_EQ(hexOf(host_hello.authentication), s("host_authentication"));
  const std::string host_wire = core::encodeSortedKeysJSON(host_hello.toJson());
  EXPECT_EQ(host_wire, s("host_signed_hello_json"));

  // Client hello, answering the recorded host hello text.
  const SignedHello client_hello = viewer.answerHostHello(
      SignedHello::fromJson(core::parseJson(s("host_signed_hello_json"))), h("host_identity_public"));
  // The full transcript covers both hellos, and it is built from the host hello this process
  // produced.
  EXPECT_EQ(textOf(canonicalHelloJson(client_hello.hello)), s("client_hello_json"));
  EXPECT_EQ(hexOf(handshakeTranscript(host_hello.hello, client_hello.hello)), s("full_transcript"));
  EXPECT_EQ(hexOf(client_hello.signature), s("client_signature"));
  EXPECT_EQ(hexOf(client_hello.authentication), s("client_authentication"));
  EXPECT_EQ(core::encodeSortedKeysJSON(client_hello.toJson()), s("client_signed_hello_json"));

  // Keys.
  EXPECT_EQ(hexOf(host.ephemeral().sharedSecret(client_hello.hello.ephemeral)), s("shared_secret"));
  // The recorded transcript digest is checked directly against sha256 of the recorded transcript
  // bytes.
  EXPECT_EQ(hexOf(sha256(h("full_transcript"))), s("transcript_digest"));
  // The host accepts the client hello parsed from recorded text, so decoding that text is part of
  // what must match.
  SecureSignaling host_channel =
      host.acceptClientHello(SignedHello::fromJson(core::parseJson(s("client_signed_hello_json"))));
  SecureSignaling viewer_channel = viewer.deriveSecureSignaling(host_hello.hello.ephemeral, *viewer.host_hello(),
                                                                *viewer.client_hello(), false);
  // The keys mirror each other: the host's send key is the viewer's receive key and the reverse,
  // each matching one recorded value.
  EXPECT_EQ(hexOf(host_channel.send_key), s("key_host_to_client"));
  EXPECT_EQ(hexOf(host_channel.receive_key), s("key_client_to_host"));
  EXPECT_EQ(hexOf(viewer_channel.send_key), s("key_client_to_host"));
  EXPECT_EQ(hexOf(viewer_channel.receive_key), s("key_host_to_client"));

  // Envelopes, sealed by the sending side and opened from the recorded text by the other.
  for (const auto& e : v()["envelopes"]) {
    // Both channels persist across loop iterations, so each seal's sequence number depends on the
    // earlier envelopes in the same direction. The recorded order therefore matters.
    const bool down = e["direction"] == "host_to_client";
    SecureSignaling& sender = down ? host_channel : viewer_channel;
    SecureSignaling& receiver = down ? viewer_channel : host_channel;
    const Bytes plaintext = bytesOf(e["plaintext"].get<std::string>());
    const SecureEnvelope sealed = sender.seal(plaintext);
    EXPECT_EQ(sealed.sequence, e["sequence"].get<std::uint64_t>());
    EXPECT_EQ(hexOf(sealed.sealed), e["sealed"].get<std::string>());
    EXPECT_EQ(core::encodeSortedKeysJSON(sealed.toJson()), e["envelope_json"].get<std::string>());
    // Each recorded envelope is opened once from its JSON text; opening it again would count as a
    // replay.
    EXPECT_EQ(receiver.open(SecureEnvelope::fromJson(core::parseJson(e["envelope_json"].get<std::string>()))),
              plaintext);
  }
}

// Case indices are listed by hand; the test below fails if the file's case count no longer matches
// these two.
INSTANTIATE_TEST_SUITE_P(Recorded, HandshakeVectors, ::testing::Values(0u, 1u));

TEST(HandshakeVectorFile, HoldsEveryRecordedCase) {
  EXPECT_EQ(loadVectors()["cases"].size(), 2u);
}

}  // namespace
}  // namespace kv::signalling
