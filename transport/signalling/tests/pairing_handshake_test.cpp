// A host and a viewer in one process pair over byte buffers: the hellos travel as wire JSON
// text, the sealed packets as envelope JSON text, exactly as the signalling transports carry
// them.

#include "transport/signalling/pairing_handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/wire_json.h"
#include "test_bytes.h"
#include "transport/signalling/key_derivation.h"
#include "transport/signalling/wire_message.h"

namespace kv::signalling {
namespace {

using testing::transportErrorOf;

// Every hello is sent as sorted-keys JSON text and parsed back, so the tests exercise the same
// serialisation the transports use.
std::string send(const SignedHello& hello) { return core::encodeSortedKeysJSON(hello.toJson()); }
SignedHello receiveHello(const std::string& wire) { return SignedHello::fromJson(core::parseJson(wire)); }
// Sealed envelopes take the same text round trip as the hellos.
std::string send(const SecureEnvelope& envelope) { return core::encodeSortedKeysJSON(envelope.toJson()); }
SecureEnvelope receiveEnvelope(const std::string& wire) { return SecureEnvelope::fromJson(core::parseJson(wire)); }

// Both sides share one 32-byte token, and each Pair gets new identities. Members start in
// declaration order, so the token and identities exist before the two handshakes are built from
// them.
struct Pair {
  Bytes token = Bytes(32, 0x5A);
  Ed25519PrivateKey host_identity = Ed25519PrivateKey::generate();
  Ed25519PrivateKey viewer_identity = Ed25519PrivateKey::generate();
  PairingHandshake host{host_identity, token, "Studio Mac"};
  PairingHandshake viewer{viewer_identity, token, "Ana's iPad"};
};

// The required order: the host makes its hello, the viewer answers it, the viewer derives its
// channel from the hellos it stored, then the host accepts the client hello and gets its own
// channel.
TEST(PairingHandshake, HostAndViewerPairAndTalkBothWays) {
  Pair p;
  const std::string host_wire = send(p.host.makeHostHello());
  // The viewer is told which host identity to expect and checks the received hello against it
  // before answering.
  const std::string client_wire = send(p.viewer.answerHostHello(receiveHello(host_wire), p.host_identity.publicKey().raw()));
  // The viewer's channel comes from the host's ephemeral key and both stored hellos.
  SecureSignaling viewer_channel = p.viewer.deriveSecureSignaling(
      p.viewer.host_hello()->ephemeral, *p.viewer.host_hello(), *p.viewer.client_hello(), false);
  const SignedHello client_hello = receiveHello(client_wire);
  SecureSignaling host_channel = p.host.acceptClientHello(client_hello);

  // The host learns who asks.
  EXPECT_EQ(client_hello.hello.name, "Ana's iPad");
  EXPECT_EQ(client_hello.hello.identity, p.viewer_identity.publicKey().raw());
  // Accepting also stores the client hello on the host, which later tests use to prove a refusal
  // stored nothing.
  EXPECT_EQ(p.host.client_hello(), client_hello.hello);

  // Crossed keys, counters at zero.
  EXPECT_EQ(host_channel.send_key, viewer_channel.receive_key);
  // Each side's send key is the other's receive key, and the two directions never share a key.
  EXPECT_EQ(host_channel.receive_key, viewer_channel.send_key);
  EXPECT_NE(host_channel.send_key, host_channel.receive_key);
  EXPECT_EQ(host_channel.send_sequence, 0u);
  EXPECT_EQ(viewer_channel.receive_sequence, 0u);

  // Each seal advances the sender's send_sequence and each open the receiver's receive_sequence,
  // so three rounds leave both at 3.
  for (int round = 0; round < 3; ++round) {
    const Bytes down = bytesOf("{\"kind\":\"authorized\",\"round\":" + std::to_string(round) + "}");
    EXPECT_EQ(viewer_channel.open(receiveEnvelope(send(host_channel.seal(down)))), down);
    const Bytes up = bytesOf("{\"kind\":\"acknowledged\"}");
    EXPECT_EQ(host_channel.open(receiveEnvelope(send(viewer_channel.seal(up)))), up);
  }
  EXPECT_EQ(host_channel.send_sequence, 3u);
  EXPECT_EQ(viewer_channel.receive_sequence, 3u);
}

TEST(PairingHandshake, WholeExchangeInSignallingFrames) {
  // The same exchange as the signalling connections carry it: every message one frame.
  Pair p;
  // Builds one signalling frame; a hello frame carries no envelope and a secure frame carries no
  // hello.
  auto frame = [](const char* kind, std::optional<SignedHello> hello, std::optional<SecureEnvelope> envelope) {
    return encodeWireMessage(WireMessage{kind, std::move(hello), std::move(envelope)});
  };
  const std::string f1 = frame(WireMessage::kind_host_hello, p.host.makeHostHello(), std::nullopt);

  const WireMessage m1 = decodeWireMessage(f1);
  // The kind constants are written on the wire as these exact strings.
  ASSERT_EQ(m1.kind, "hostHello");
  const std::string f2 = frame(WireMessage::kind_client_hello,
                               p.viewer.answerHostHello(*m1.hello, p.host_identity.publicKey().raw()), std::nullopt);
  SecureSignaling viewer = p.viewer.deriveSecureSignaling(m1.hello->hello.ephemeral, *p.viewer.host_hello(),
                                                          *p.viewer.client_hello(), false);

  const WireMessage m2 = decodeWireMessage(f2);
  ASSERT_EQ(m2.kind, "clientHello");
  SecureSignaling host = p.host.acceptClientHello(*m2.hello);
  const std::string f3 = frame(WireMessage::kind_secure, std::nullopt, host.seal(bytesOf("{\"kind\":\"rejected\"}")));

  const WireMessage m3 = decodeWireMessage(f3);
  ASSERT_EQ(m3.kind, "secure");
  // The first open of the frame succeeds; decoding and opening the same frame again must fail with
  // authentication.
  EXPECT_EQ(textOf(viewer.open(*m3.envelope)), "{\"kind\":\"rejected\"}");
  // The same frame a second time is a replay.
  EXPECT_EQ(transportErrorOf([&] { viewer.open(*decodeWireMessage(f3).envelope); }),
            TransportError::Kind::authentication);
}

TEST(PairingHandshake, HelloCarriesFreshKeysAndNonces) {
  Pair p;
  const SignedHello hello = p.host.makeHostHello();
  // A host hello has version 1, role "host", a 32-byte nonce, a 64-byte Ed25519 signature and a
  // 32-byte HMAC-SHA256 tag.
  EXPECT_EQ(hello.hello.version, 1);
  EXPECT_EQ(hello.hello.role, "host");
  EXPECT_EQ(hello.hello.name, "Studio Mac");
  EXPECT_EQ(hello.hello.identity, p.host_identity.publicKey().raw());
  EXPECT_EQ(hello.hello.ephemeral, p.host.ephemeral().publicKey());
  EXPECT_EQ(hello.hello.nonce.size(), 32u);
  EXPECT_EQ(hello.signature.size(), 64u);
  EXPECT_EQ(hello.authentication.size(), 32u);

  // A second handshake with the same identity and token still draws a new ephemeral key and nonce.
  PairingHandshake again(p.host_identity, p.token, "Studio Mac");
  const SignedHello other = again.makeHostHello();
  EXPECT_NE(other.hello.ephemeral, hello.hello.ephemeral);
  EXPECT_NE(other.hello.nonce, hello.hello.nonce);
}

// A handshake makes one host hello and answers one host hello; the refused second answer leaves
// the stored client hello as it was.
TEST(PairingHandshake, SecondHostHelloAndSecondAnswerAreRefused) {
  Pair p;
  const SignedHello hello = p.host.makeHostHello();
  EXPECT_EQ(transportErrorOf([&] { p.host.makeHostHello(); }), TransportError::Kind::authentication);

  p.viewer.answerHostHello(hello, p.host_identity.publicKey().raw());
  const auto before = p.viewer.client_hello();
  EXPECT_EQ(transportErrorOf([&] { p.viewer.answerHostHello(hello, p.host_identity.publicKey().raw()); }),
            TransportError::Kind::authentication);
  EXPECT_EQ(p.viewer.client_hello(), before);
}

// The host refuses a client hello before it has sent its own hello, and refuses a second one after
// it has accepted the first.
TEST(PairingHandshake, HostAcceptsExactlyOneClientHelloAndOnlyAfterItsOwn) {
  Pair p;
  PairingHandshake fresh_host(p.host_identity, p.token, "Studio Mac");
  const SignedHello client = [&] {
    const auto host_hello = p.host.makeHostHello();
    return p.viewer.answerHostHello(host_hello, p.host_identity.publicKey().raw());
  }();
  EXPECT_EQ(transportErrorOf([&] { fresh_host.acceptClientHello(client); }), TransportError::Kind::authentication);
  p.host.acceptClientHello(client);
  EXPECT_EQ(transportErrorOf([&] { p.host.acceptClientHello(client); }), TransportError::Kind::authentication);
}

TEST(PairingHandshake, TokensOfTheWrongSizeAreRefusedBeforeAnyHello) {
  // Tokens of 0, 31 and 33 bytes are all refused at the first hello, and no hello is kept.
  for (const std::size_t size : {0u, 31u, 33u}) {
    PairingHandshake host(Ed25519PrivateKey::generate(), Bytes(size, 1), "Mac");
    EXPECT_EQ(transportErrorOf([&] { host.makeHostHello(); }), TransportError::Kind::authentication) << size;
    EXPECT_FALSE(host.host_hello().has_value());
  }
}

TEST(PairingHandshake, RandomSourceFailureIsPassedOn) {
  // This constructor takes a fixed ephemeral key and a random source; the source throws at once.
  PairingHandshake host(Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), Bytes(32, 1), "Mac",
                        [](std::int64_t) -> Bytes { throw TransportError::unavailable(); });
  // The source's own error kind comes through, not authentication, and no hello is stored.
  EXPECT_EQ(transportErrorOf([&] { host.makeHostHello(); }), TransportError::Kind::unavailable);
  EXPECT_FALSE(host.host_hello().has_value());
}

// --- Refusals ------------------------------------------------------------------------------

// One way of spoiling a host hello in transit (or sending a hostile one). `resign` signs the
// changed hello again with the real identity and token, so the check under test is the only
// thing that can refuse it.
struct HostHelloFault {
  // The case name, printed by PrintTo and used as the gtest name.
  const char* label;
  // Changes the signed hello in place; the Pair gives it access to keys and token.
  std::function<void(SignedHello&, Pair&)> spoil;
  // True when the spoiled hello should be signed and authenticated again before it is sent.
  bool resign;
  friend void PrintTo(const HostHelloFault& row, std::ostream* os) { *os << row.label; }
};

class HostHelloRefused : public ::testing::TestWithParam<HostHelloFault> {};

// Whatever the fault, the viewer throws authentication and keeps neither hello.
TEST_P(HostHelloRefused, ByTheViewerWithAuthenticationAndNothingStored) {
  Pair p;
  SignedHello hello = p.host.makeHostHello();
  GetParam().spoil(hello, p);
  if (GetParam().resign) {
    // Re-signs over the transcript of the changed hello with the real key and token, leaving only
    // the structural check to refuse it.
    const Bytes t = handshakeTranscript(hello.hello);
    hello.signature = p.host_identity.sign(t);
    hello.authentication = hmacSha256(p.token, t);
  }
  EXPECT_EQ(transportErrorOf([&] { p.viewer.answerHostHello(hello, p.host_identity.publicKey().raw()); }),
            TransportError::Kind::authentication);
  EXPECT_FALSE(p.viewer.host_hello().has_value());
  EXPECT_FALSE(p.viewer.client_hello().has_value());
}

// Rows without resign test the signature and HMAC checks; rows with resign test structure. Version
// must be 1, role exactly "host" (case counts), nonce 32 bytes, ephemeral 32 bytes, name at most
// 512 bytes. identity_off_by_one_byte still fails after re-signing because the identity no longer
// matches the one the viewer expects.
INSTANTIATE_TEST_SUITE_P(
    Faults, HostHelloRefused,
    ::testing::Values(
        HostHelloFault{"tampered_signature", [](SignedHello& h, Pair&) { h.signature[10] ^= 0x40; }, false},
        HostHelloFault{"signature_65_bytes", [](SignedHello& h, Pair&) { h.signature.push_back(0); }, false},
        HostHelloFault{"tampered_name", [](SignedHello& h, Pair&) { h.hello.name = "Evil Mac"; }, false},
        HostHelloFault{"wrong_token",
                       [](SignedHello& h, Pair&) {
                         // Correctly signed, authenticated with another token: the HMAC
                         // check refuses it before the signature check.
                         h.authentication = hmacSha256(Bytes(32, 0x11), handshakeTranscript(h.hello));
                       },
                       false},
        HostHelloFault{"identity_off_by_one_byte", [](SignedHello& h, Pair&) { h.hello.identity[31] ^= 1; }, true},
        HostHelloFault{"signed_by_another_key",
                       [](SignedHello& h, Pair&) {
                         // The HMAC with the real token stays valid, so only the signature check
                         // can refuse this hello.
                         h.signature = Ed25519PrivateKey::generate().sign(handshakeTranscript(h.hello));
                       },
                       false},
        HostHelloFault{"version_2", [](SignedHello& h, Pair&) { h.hello.version = 2; }, true},
        HostHelloFault{"role_client", [](SignedHello& h, Pair&) { h.hello.role = "client"; }, true},
        HostHelloFault{"role_Host", [](SignedHello& h, Pair&) { h.hello.role = "Host"; }, true},
        HostHelloFault{"nonce_31_bytes", [](SignedHello& h, Pair&) { h.hello.nonce.pop_back(); }, true},
        HostHelloFault{"ephemeral_33_bytes", [](SignedHello& h, Pair&) { h.hello.ephemeral.push_back(0); }, true},
        HostHelloFault{"name_513_bytes", [](SignedHello& h, Pair&) { h.hello.name = std::string(513, 'a'); }, true},
        HostHelloFault{"name_171_three_byte_characters",
                       [](SignedHello& h, Pair&) {
                         // 171 characters of three bytes each make 513 bytes, so the name limit
                         // counts bytes, not characters.
                         h.hello.name.clear();
                         for (int i = 0; i < 171; ++i) h.hello.name += "\xe2\x80\x91";  // U+2011
                       },
                       true},
        HostHelloFault{"authentication_31_bytes", [](SignedHello& h, Pair&) { h.authentication.pop_back(); }, false}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(PairingHandshake, NameOfExactly512BytesIsAccepted) {
  Pair p;
  // 510 bytes plus one two-byte character is exactly 512 bytes, the largest name accepted.
  PairingHandshake host(p.host_identity, p.token, std::string(510, 'n') + "\xc3\xa9");
  const SignedHello hello = host.makeHostHello();
  ASSERT_EQ(hello.hello.name.size(), 512u);
  EXPECT_NO_THROW(p.viewer.answerHostHello(receiveHello(send(hello)), p.host_identity.publicKey().raw()));
}

TEST(PairingHandshake, ClientHelloWithAnotherTokenOrRoleIsRefusedByTheHost) {
  Pair p;
  const SignedHello host_hello = p.host.makeHostHello();

  // A viewer holding another token cannot even accept the host's hello...
  PairingHandshake stranger(Ed25519PrivateKey::generate(), Bytes(32, 0x01), "Stranger");
  // The viewer checks the host hello's HMAC with its own token, so a stranger is refused at the
  // first step.
  EXPECT_EQ(transportErrorOf([&] { stranger.answerHostHello(host_hello, p.host_identity.publicKey().raw()); }),
            TransportError::Kind::authentication);

  // ...and a client hello authenticated with another token is refused by the host.
  SignedHello client = p.viewer.answerHostHello(host_hello, p.host_identity.publicKey().raw());
  SignedHello wrong_token = client;
  // A client hello's transcript covers both hellos, so the forged tag is computed over both, just
  // as a real one would be.
  wrong_token.authentication = hmacSha256(Bytes(32, 0x01), handshakeTranscript(host_hello.hello, client.hello));
  EXPECT_EQ(transportErrorOf([&] { p.host.acceptClientHello(wrong_token); }), TransportError::Kind::authentication);

  // A host hello sent back as if it were a client hello has the wrong role.
  SignedHello reflected = host_hello;
  // The host's own hello has role "host" and a host-only transcript, so the host refuses it as a
  // client hello.
  EXPECT_EQ(transportErrorOf([&] { p.host.acceptClientHello(reflected); }), TransportError::Kind::authentication);
  EXPECT_FALSE(p.host.client_hello().has_value());

  // The untouched hello still goes through afterwards: refusals changed nothing.
  EXPECT_NO_THROW(p.host.acceptClientHello(client));
}

// The client transcript includes the host hello, so a second host with a new nonce and ephemeral
// refuses a client hello made for the first.
TEST(PairingHandshake, ClientHelloIsBoundToThisHostHello) {
  // A client hello made for one host hello does not verify against another one (a replay
  // into a new pairing attempt with the same token).
  Pair p;
  const SignedHello first_host_hello = p.host.makeHostHello();
  const SignedHello client = p.viewer.answerHostHello(first_host_hello, p.host_identity.publicKey().raw());
  PairingHandshake second_host(p.host_identity, p.token, "Studio Mac");
  second_host.makeHostHello();
  EXPECT_EQ(transportErrorOf([&] { second_host.acceptClientHello(client); }), TransportError::Kind::authentication);
}

TEST(PairingHandshake, NamesWithSlashAndQuoteGiveTheSameTranscriptOnBothSides) {
  Pair p;
  // The name holds a quote and a slash, the two characters the JSON encoder escapes.
  PairingHandshake host(p.host_identity, p.token, "Desk \"Mac\" / 2");
  const SignedHello hello = host.makeHostHello();
  const std::string wire = send(hello);
  // The encoder writes the slash as \/, and the quotes as \".
  EXPECT_NE(wire.find("Desk \\\"Mac\\\" \\/ 2"), std::string::npos) << wire;
  const SignedHello received = receiveHello(wire);
  // The transcript built from the parsed hello equals the sender's, so escaping on the wire does
  // not change what gets signed.
  EXPECT_EQ(handshakeTranscript(received.hello), handshakeTranscript(*host.host_hello()));
  EXPECT_NO_THROW(p.viewer.answerHostHello(received, p.host_identity.publicKey().raw()));
}

TEST(PairingHandshake, TranscriptLayout) {
  // The values are fixed so the transcript bytes and their length can be checked exactly.
  HandshakeHello host{1, "host", "H", Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
  HandshakeHello client{1, "client", "C", Bytes(32, 4), Bytes(32, 5), Bytes(32, 6)};
  const Bytes jh = canonicalHelloJson(host);
  const Bytes jc = canonicalHelloJson(client);
  const Bytes t_host = handshakeTranscript(host);
  const Bytes t_full = handshakeTranscript(host, client);
  // The 33-byte label plus one zero byte make 34; the client part adds "\0client\0", 8 bytes,
  // giving 42 plus both JSON texts.
  ASSERT_EQ(t_host.size(), 34 + jh.size());
  ASSERT_EQ(t_full.size(), 42 + jh.size() + jc.size());
  EXPECT_EQ(textOf(Bytes(t_host.begin(), t_host.begin() + 33)), "Kestrelvane authenticated host v1");
  EXPECT_EQ(t_host[33], 0x00);
  // The host-only transcript is an exact prefix of the full one.
  EXPECT_TRUE(std::equal(t_host.begin(), t_host.end(), t_full.begin()));
  EXPECT_EQ(textOf(Bytes(t_full.begin() + 34 + jh.size(), t_full.begin() + 42 + jh.size())),
            std::string("\0client\0", 8));
  // Canonical hello JSON has keys in alphabetical order, no whitespace, and byte fields as
  // strings.
  EXPECT_EQ(textOf(jh), "{\"ephemeral\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\",\"identity\":"
                        "\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\",\"name\":\"H\",\"nonce\":"
                        "\"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\",\"role\":\"host\",\"version\":1}");
}

// This client hello has a valid signature and HMAC, yet accepting it fails in key agreement. The
// error is CryptoError, not TransportError, and the host keeps no client hello.
TEST(PairingHandshake, LowOrderEphemeralIsTheKeyAgreementsError) {
  Pair p;
  const SignedHello host_hello = p.host.makeHostHello();
  SignedHello client = p.viewer.answerHostHello(host_hello, p.host_identity.publicKey().raw());
  client.hello.ephemeral = Bytes(32, 0);
  const Bytes t = handshakeTranscript(host_hello.hello, client.hello);
  client.signature = p.viewer_identity.sign(t);
  client.authentication = hmacSha256(p.token, t);
  EXPECT_EQ(testing::cryptoErrorOf([&] { p.host.acceptClientHello(client); }), CryptoError::Kind::underlying_failure);
  EXPECT_FALSE(p.host.client_hello().has_value());
}

TEST(SignedHelloJson, MissingKeysAndBadBase64AreUnreadableUnknownKeysIgnored) {
  Pair p;
  const core::Json good = p.host.makeHostHello().toJson();
  EXPECT_NO_THROW(SignedHello::fromJson(good));

  // Unknown keys are ignored at the top level and inside "hello", so the result equals the clean
  // decode.
  core::Json extra = good;
  extra["unknown"] = 5;
  extra["hello"]["also_unknown"] = "x";
  EXPECT_EQ(SignedHello::fromJson(extra), SignedHello::fromJson(good));

  // Each breaker removes a required key, corrupts a byte field, gives version as a string or
  // non-integer, sets name to null, or makes "hello" a non-object.
  const std::vector<std::function<void(core::Json&)>> breakers = {
      [](core::Json& j) { j.erase("signature"); },
      [](core::Json& j) { j.erase("authentication"); },
      [](core::Json& j) { j["hello"].erase("nonce"); },
      [](core::Json& j) { j["hello"].erase("version"); },
      [](core::Json& j) { j["hello"]["identity"] = "not base64!"; },
      [](core::Json& j) { j["hello"]["version"] = "1"; },
      [](core::Json& j) { j["hello"]["version"] = 1.5; },
      [](core::Json& j) { j["hello"]["name"] = nullptr; },
      [](core::Json& j) { j["hello"] = "text"; },
  };
  for (std::size_t i = 0; i < breakers.size(); ++i) {
    // Each case starts from a fresh copy of the good JSON, so only one rule is broken at a time.
    core::Json broken = good;
    breakers[i](broken);
    EXPECT_THROW(SignedHello::fromJson(broken), core::JsonError) << "case " << i;
  }
}

}  // namespace
}  // namespace kv::signalling
