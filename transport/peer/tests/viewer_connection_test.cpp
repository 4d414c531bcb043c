// The viewer's side: checks before anything changes, local first with the relay as fallback,
// and the answer to the host's hello.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/tests/scripted_end.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using signalling::TransportError;
using States = std::vector<std::string>;

class ViewerConnectionTest : public PeerPairTest {};

// A peer created as host refuses connect with an unavailable error, and its last status stays the
// one it reached before the call.
TEST_F(ViewerConnectionTest, AHostRolePeerCannotConnect) {
  const auto invitation = hostReady();
  EXPECT_EQ(transportErrorOf([&] { host->connect(invitation, std::nullopt); }), TransportError::Kind::unavailable);
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
}

TEST_F(ViewerConnectionTest, ABadInvitationThrowsAndLeavesARunningSessionAlone) {
  const auto invitation = hostReady();
  viewer->connect(invitation, std::nullopt);
  pump();
  // Reaching the approval wait first gives the later checks a running session, so they can show
  // that each bad call left it untouched.
  ASSERT_EQ(viewer_record.lastState(), "Waiting for host approval");

  // Each case spoils one field of a copy of the good invitation and names which error type must
  // come out. Exactly one of transport_error and pairing_error is set in every row, so a case
  // passes only when that one kind is raised.
  struct Case {
    const char* name;
    std::function<void(core::PairingInvitation&)> spoil;
    std::optional<TransportError::Kind> transport_error;
    std::optional<core::PairingError::Case> pairing_error;
  };
  // An expiry equal to the loop's current time already counts as expired. A key of 31 bytes is
  // valid base64 but one byte short of the 32 an Ed25519 public key needs, so it fails as
  // malformed, not as undecodable.
  const std::vector<Case> cases = {
      {"expired", [&](core::PairingInvitation& i) { i.expires_at = loop.now(); }, std::nullopt,
       core::PairingError::expiredInvitation},
      {"malformed token", [](core::PairingInvitation& i) { i.token = "short"; }, std::nullopt,
       core::PairingError::malformedInvitation},
      {"port zero", [](core::PairingInvitation& i) { i.port = 0; }, std::nullopt, core::PairingError::malformedInvitation},
      {"host key not base64", [](core::PairingInvitation& i) { i.host_public_key = "***"; },
       TransportError::Kind::malformed, std::nullopt},
      {"host key of 31 bytes", [](core::PairingInvitation& i) { i.host_public_key = platform::base64Encode(Bytes(31, 1)); },
       TransportError::Kind::malformed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so earlier spoils never leak into later cases.
    core::PairingInvitation spoiled = invitation;
    c.spoil(spoiled);
    std::optional<core::PairingError::Case> pairing;
    // The pairing error is caught inside the callable and kept apart, so each case ends as a pair:
    // an optional transport kind and an optional pairing kind.
    const auto transport = transportErrorOf([&] {
      try {
        viewer->connect(spoiled, std::nullopt);
      } catch (const core::PairingError& error) {
        pairing = error.kind();
      }
    });
    EXPECT_EQ(transport, c.transport_error);
    EXPECT_EQ(pairing, c.pairing_error);
  }
  // No disconnect and signalling still in place show that an invitation is rejected before the
  // running session is torn down.
  EXPECT_EQ(viewer_record.lastState(), "Waiting for host approval");
  EXPECT_EQ(viewer_record.disconnects, 0);
  EXPECT_TRUE(Access::hasSignaling(*viewer));
}

TEST_F(ViewerConnectionTest, AnUnavailableIdentityThrowsAfterTheTeardown) {
  const auto invitation = hostReady();
  viewer->connect(invitation, std::nullopt);
  pump();
  // Forcing the copy operation to fail makes the identity key unreadable for the next start.
  viewer_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, -25308);
  // This ordering differs from a bad invitation: the running session is torn down (one disconnect,
  // no signalling) before the keychain error is thrown.
  EXPECT_EQ(transportErrorOf([&] { viewer->connect(invitation, std::nullopt); }), TransportError::Kind::keychain);
  EXPECT_EQ(viewer_record.disconnects, 1);
  EXPECT_FALSE(Access::hasSignaling(*viewer));
}

TEST_F(ViewerConnectionTest, AHostSilentOnTheLocalNetworkIsTriedThroughTheRelayAfter2500ms) {
  const auto invitation = hostReady();
  network->local_connections_hang = true;
  viewer->connect(invitation, std::nullopt);
  pump();
  EXPECT_EQ(viewer_record.states, States{"Connecting over local network"});
  // At 2.49 s the fallback has not fired. The next 0.01 s reaches the 2500 ms mark, where the
  // relay attempt begins.
  loop.advance(2.49);
  EXPECT_EQ(viewer_record.states, States{"Connecting over local network"});
  loop.advance(0.01);  // the relay room joins and the hellos pass within the same step
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Connecting through Kestrelvane relay",
                                          "Waiting for host approval"}));
  // The viewer closes its own hung local connection once it moves to the relay.
  EXPECT_TRUE(network->locals("viewer").at(0)->closed_by_owner());
  EXPECT_TRUE(Access::isRelaySignaling(*viewer));
}

TEST_F(ViewerConnectionTest, WithoutTheLocalNetworkOnlyTheRelayIsTried) {
  // With false, no local connection is opened and no fallback timer is armed. The relay status
  // appears without pumping the loop.
  viewer->connect(hostReady(), false);
  EXPECT_TRUE(network->locals("viewer").empty());
  EXPECT_FALSE(Access::hasLanFallback(*viewer));
  EXPECT_EQ(viewer_record.states, States{"Connecting through Kestrelvane relay"});
}

TEST_F(ViewerConnectionTest, ALocalFailureMovesToTheRelayAtOnce) {
  auto invitation = hostReady();
  invitation.port = 1;  // nobody listens there: refused
  viewer->connect(invitation, std::nullopt);
  EXPECT_TRUE(Access::hasLanFallback(*viewer));
  pump();
  // A refused local attempt goes to the relay at once, and the relay attempt cancels the pending
  // fallback timer.
  EXPECT_FALSE(Access::hasLanFallback(*viewer));  // cancelled by the relay attempt
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Connecting through Kestrelvane relay",
                                          "Waiting for host approval"}));
  // Three seconds takes the loop past the 2.5 s mark, and there is still only one relay
  // connection.
  loop.advance(3);  // the old fallback does not fire a second relay attempt
  EXPECT_EQ(network->relays("client").size(), 1u);
}

TEST_F(ViewerConnectionTest, AVerifiedLocalHelloKeepsTheFallbackFromFiring) {
  viewer->connect(hostReady(), std::nullopt);
  pump();
  // The local hello was verified during pump, so reaching the fallback time opens no relay.
  loop.advance(2.5);
  EXPECT_TRUE(network->relays("client").empty());
  EXPECT_EQ(viewer_record.lastState(), "Waiting for host approval");
}

TEST_F(ViewerConnectionTest, AFailedRelayBeforeTheHelloEndsTheSession) {
  const auto invitation = hostReady();
  network->relays_fail = true;
  viewer->connect(invitation, false);
  pump();
  // With the relay failing and the local network skipped, the session ends on the relay status,
  // and one disconnect is reported.
  EXPECT_EQ(viewer_record.states, (States{"Connecting through Kestrelvane relay", "Relay connection closed"}));
  EXPECT_EQ(viewer_record.disconnects, 1);
}

TEST_F(ViewerConnectionTest, AHostHelloWithAnotherIdentityEndsTheSessionWithoutAnAnswer) {
  auto invitation = hostReady();
  // A freshly generated key cannot match the host's identity, so the host's hello fails
  // verification.
  invitation.host_public_key = platform::base64Encode(signalling::Ed25519PrivateKey::generate().publicKey().raw());
  viewer->connect(invitation, std::nullopt);
  pump();
  EXPECT_EQ(viewer_record.states,
            (States{"Connecting over local network", "Pairing or signaling authentication failed"}));
  // The viewer ends the session without answering, so nothing was sent on the local connection.
  EXPECT_TRUE(network->locals("viewer").at(0)->sent().empty());  // no client hello
}

TEST_F(ViewerConnectionTest, TheViewerAnswersAScriptedHostAndWaitsForApproval) {
  // The scripted end plays the host over the relay, so each message the viewer sends can be
  // inspected.
  ScriptedEnd host_end;
  const auto invitation = host_end.invitationAsHost(loop.now());
  host_end.openRelay(*network, invitation, "host");
  host_end.start();
  viewer->connect(invitation, false);
  pump();
  EXPECT_EQ(Access::iceServers(*viewer), network->relay_ice_servers);  // taken when the room joined
  host_end.sendHostHello();
  pump();
  ASSERT_EQ(host_end.received.size(), 1u);
  EXPECT_EQ(host_end.message(0).kind, "clientHello");
  // Accepting the client hello gives the viewer the scripted end's name.
  host_end.acceptClientHello(0);
  EXPECT_EQ(viewer->peer_name(), "Scripted");
  EXPECT_EQ(viewer_record.states, (States{"Connecting through Kestrelvane relay", "Waiting for host approval"}));
  // A second host hello is refused.
  host_end.handshake.emplace(host_end.identity, *core::invitationTokenBytes(invitation.token), "Scripted");
  host_end.sendHostHello();
  pump();
  EXPECT_EQ(viewer_record.lastState(), "Pairing or signaling authentication failed");
}

}  // namespace
}  // namespace kv::peer
