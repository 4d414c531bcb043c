/*
 * Tests PairingChannel, the handshake and sealed signal channel that a host and a viewer share for
 * one invitation. PairingPair first gives each end an Ed25519 identity with keepIdentity, then
 * calls begin with the shared token and that end's name; begin throws if no identity was kept. The
 * handshake runs in this order: host.hostHello, viewer.read, viewer.answerHostHello (checked
 * against the host's public key), host.read, host.acceptClientHello. After that, both ends are
 * verified and secure, and seal and read carry SignalPackets between them. Steps out of order,
 * replays, unknown kinds and envelopes from another session are all refused with a TransportError.
 */
#include "transport/peer/pairing_channel.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "transport/peer/tests/peer_test_support.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;
using signalling::WireMessage;

// A host and a viewer channel for one invitation: the token both hold and the host's key.
struct PairingPair {
  PairingPair() {
    host.keepIdentity(host_identity);
    viewer.keepIdentity(viewer_identity);
    host.begin(token, "Studio Mac");
    viewer.begin(token, "Pocket Viewer");
  }

  // Both verified, the secure channel open at both ends.
  void pair() {
    // The viewer checks the host hello against the host's public key and builds its answer, then
    // the host accepts that answer.
    const Bytes answer = viewer.answerHostHello(viewer.read(host.hostHello()).message, host_identity.publicKey().raw());
    host.acceptClientHello(host.read(answer).message);
  }

  static SignalPacket signal(const char* kind) {
    SignalPacket packet;
    packet.kind = kind;
    // A random epoch makes each packet distinct, so comparing a packet after its round trip checks
    // the actual content.
    packet.epoch = platform::Uuid::random();
    return packet;
  }

  signalling::Ed25519PrivateKey host_identity = signalling::Ed25519PrivateKey::generate();
  signalling::Ed25519PrivateKey viewer_identity = signalling::Ed25519PrivateKey::generate();
  Bytes token = Bytes(32, 0x5A);
  PairingChannel host;
  PairingChannel viewer;
};

TEST(PairingChannelTest, TheHelloExchangeVerifiesBothEndsAndSealsSignalsEachWay) {
  PairingPair p;
  const PairingChannel::Received hello = p.viewer.read(p.host.hostHello());
  EXPECT_EQ(hello.message.kind, WireMessage::kind_host_hello);
  // A hello is a plain wire message, not a signal, so nothing appears in `signal`.
  EXPECT_FALSE(hello.signal);
  EXPECT_EQ(hello.message.hello->hello.name, "Studio Mac");
  EXPECT_FALSE(p.host.isVerified());
  // The other end's name is not available before verification; the viewer only learns it by
  // answering.
  EXPECT_FALSE(p.viewer.peerName());

  const Bytes answer = p.viewer.answerHostHello(hello.message, p.host_identity.publicKey().raw());
  // The viewer is verified and secure as soon as it answers, before the host has even read the
  // answer.
  EXPECT_TRUE(p.viewer.isVerified());
  EXPECT_TRUE(p.viewer.isSecure());
  const PairingChannel::Received received = p.host.read(answer);
  EXPECT_EQ(received.message.kind, WireMessage::kind_client_hello);
  p.host.acceptClientHello(received.message);
  EXPECT_TRUE(p.host.isVerified());
  EXPECT_TRUE(p.host.isSecure());
  EXPECT_EQ(p.host.peerName(), "Pocket Viewer");
  EXPECT_EQ(p.viewer.peerName(), "Studio Mac");

  // The handshake can go; the channel keeps working.
  p.host.forgetHandshake();
  // Forgetting the handshake keeps the session keys, so seal and read still work in both
  // directions.
  p.viewer.forgetHandshake();
  const SignalPacket offer = PairingPair::signal(SignalPacket::kind_offer);
  Bytes wire;
  // seal hands the sealed bytes to the callback instead of returning them.
  p.host.seal(offer, [&wire](const Bytes& bytes) { wire = bytes; });
  EXPECT_EQ(p.viewer.read(wire).signal, offer);
  const SignalPacket answer_signal = PairingPair::signal(SignalPacket::kind_answer);
  p.viewer.seal(answer_signal, [&wire](const Bytes& bytes) { wire = bytes; });
  EXPECT_EQ(p.host.read(wire).signal, answer_signal);
}

TEST(PairingChannelTest, AHostHelloUnderAnotherKeyIsRefusedAndChangesNothing) {
  PairingPair p;
  const auto stranger = signalling::Ed25519PrivateKey::generate();
  const WireMessage hello = p.viewer.read(p.host.hostHello()).message;
  // A key mismatch raises an authentication error and leaves the viewer unverified, so answering
  // again with the right key still succeeds.
  EXPECT_EQ(transportErrorOf([&] { p.viewer.answerHostHello(hello, stranger.publicKey().raw()); }),
            TransportError::Kind::authentication);
  EXPECT_FALSE(p.viewer.isVerified());
  EXPECT_FALSE(p.viewer.isSecure());
  // The right key still works afterwards.
  p.viewer.answerHostHello(hello, p.host_identity.publicKey().raw());
  EXPECT_TRUE(p.viewer.isVerified());
}

TEST(PairingChannelTest, OutOfOrderStepsAreRefused) {
  PairingPair p;
  const Bytes host_hello = p.host.hostHello();
  // A second host hello, a client hello the host never asked for, and a hello to a viewer
  // that already answered.
  EXPECT_EQ(transportErrorOf([&] { p.host.hostHello(); }), TransportError::Kind::authentication);
  const WireMessage from_host = p.viewer.read(host_hello).message;
  // Handing the host its own hello through acceptClientHello is refused.
  EXPECT_EQ(transportErrorOf([&] { p.host.acceptClientHello(from_host); }), TransportError::Kind::authentication);
  p.viewer.answerHostHello(from_host, p.host_identity.publicKey().raw());
  EXPECT_EQ(transportErrorOf([&] { p.viewer.answerHostHello(from_host, p.host_identity.publicKey().raw()); }),
            TransportError::Kind::authentication);

  PairingChannel fresh;
  // A channel that never called begin can neither make a hello nor seal a packet.
  EXPECT_EQ(transportErrorOf([&] { fresh.hostHello(); }), TransportError::Kind::authentication);
  EXPECT_EQ(transportErrorOf([&] { fresh.seal(PairingPair::signal(SignalPacket::kind_ice), [](const Bytes&) {}); }),
            TransportError::Kind::authentication);
}

TEST(PairingChannelTest, OnlyASealedMessageThatWentOutUsesItsSequenceNumber) {
  PairingPair p;
  p.pair();
  const SignalPacket first = PairingPair::signal(SignalPacket::kind_ice);
  // An error from the send callback propagates, and it does not use up the sequence number. That
  // is why the same packet sealed next is read in order.
  EXPECT_THROW(p.host.seal(first, [](const Bytes&) { throw TransportError::unavailable(); }), TransportError);
  Bytes wire;
  p.host.seal(first, [&wire](const Bytes& bytes) { wire = bytes; });
  EXPECT_EQ(p.viewer.read(wire).signal, first);
  // The same envelope again is a replay.
  EXPECT_EQ(transportErrorOf([&] { p.viewer.read(wire); }), TransportError::Kind::authentication);
}

TEST(PairingChannelTest, UnknownKindsAndSealedMessagesBeforeTheChannelAreRefused) {
  PairingPair p;
  // An unknown kind in an otherwise well-formed message counts as malformed, not as an
  // authentication failure.
  const Bytes unknown = PairingChannel::encode(WireMessage{"goodbye", std::nullopt, std::nullopt});
  EXPECT_EQ(transportErrorOf([&] { p.host.read(unknown); }), TransportError::Kind::malformed);

  PairingPair other;
  other.pair();
  Bytes sealed;
  other.host.seal(PairingPair::signal(SignalPacket::kind_ice), [&sealed](const Bytes& bytes) { sealed = bytes; });
  // p's viewer has no secure channel yet, so any sealed message is refused with an authentication
  // error.
  EXPECT_EQ(transportErrorOf([&] { p.viewer.read(sealed); }), TransportError::Kind::authentication);
  // Another session's keys do not open it either.
  p.pair();
  // Even after p pairs with its own keys, the other pair's envelope fails. Only the fact that it
  // throws is checked here, not which error kind.
  EXPECT_ANY_THROW(p.viewer.read(sealed));
}

TEST(PairingChannelTest, AHandshakeNeedsTheIdentityKeyWhichGoesOnceThePairingSettles) {
  PairingChannel channel;
  // begin fails with an authentication error until an identity has been kept.
  EXPECT_EQ(transportErrorOf([&] { channel.begin(Bytes(32, 1), "Studio Mac"); }), TransportError::Kind::authentication);
  EXPECT_FALSE(channel.hasHandshake());

  const auto identity = signalling::Ed25519PrivateKey::generate();
  // keepIdentity returns the raw public key of the identity it keeps.
  EXPECT_EQ(channel.keepIdentity(identity), identity.publicKey().raw());
  channel.begin(Bytes(32, 1), "Studio Mac");
  EXPECT_TRUE(channel.hasHandshake());
  // A lost attempt keeps the key for the next one.
  channel.forgetHandshake();
  EXPECT_TRUE(channel.hasIdentity());

  PairingPair p;
  p.pair();
  // settle drops both the identity and the handshake, while the secure channel stays open.
  p.host.settle();
  EXPECT_FALSE(p.host.hasIdentity());
  EXPECT_FALSE(p.host.hasHandshake());
  EXPECT_TRUE(p.host.isSecure());
}

TEST(PairingChannelTest, AnInvitationsHostKeyIsTakenOnlyWhenItIsAValidKey) {
  const auto key = signalling::Ed25519PrivateKey::generate().publicKey().raw();
  core::PairingInvitation invitation;
  invitation.host_public_key = platform::base64Encode(key);
  EXPECT_EQ(PairingChannel::hostIdentityOf(invitation), key);
  // Three texts are rejected: one that is not base64, one that decodes to 31 bytes, and an empty
  // one.
  for (const std::string& text : {std::string("not base64!"), platform::base64Encode(Bytes(31, 1)), std::string()}) {
    invitation.host_public_key = text;
    EXPECT_THROW(PairingChannel::hostIdentityOf(invitation), TransportError) << text;
  }
}

}  // namespace
}  // namespace kv::peer
