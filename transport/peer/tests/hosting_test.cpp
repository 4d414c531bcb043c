// Hosting start, the listener, the invitation, the relay room, the connection timeout and the
// teardown, on the manual loop with the in-memory network.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/tests/scripted_end.h"
#include "transport/signalling/device_identity.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using signalling::TransportError;
using States = std::vector<std::string>;

// Runs on PeerPairTest's fixture, which supplies the host and viewer peers, their recorded events
// and network checks, the in-memory network and the manual loop used below.
class HostingTest : public PeerPairTest {};

TEST_F(HostingTest, StartReportsTheListenerThenOffersAnInvitationAndJoinsItsRelayRoom) {
  std::optional<core::PairingInvitation> seen_at_ready;
  // Replacing on_state keeps recording lines as before and also samples the invitation at the
  // moment "Ready to pair" is reported.
  host->on_state = [&](const std::string& line) {
    host_record.states.push_back(line);
    if (line == "Ready to pair") seen_at_ready = host->pairing_invitation();
  };
  host->startHosting();
  // startHosting reports its first line synchronously. The ready report waits until the loop is
  // pumped.
  EXPECT_EQ(host_record.states, States{"Starting local network listener"});
  EXPECT_FALSE(host->pairing_invitation());
  EXPECT_EQ(host_checks.size(), 1u);  // the network check started with hosting

  pump();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));
  ASSERT_TRUE(seen_at_ready);  // stored before the line went out
  const core::PairingInvitation invitation = *host->pairing_invitation();
  EXPECT_EQ(invitation, *seen_at_ready);
  EXPECT_EQ(invitation.host, "127.0.0.1");
  EXPECT_EQ(invitation.port, *network->listener()->port());
  // The invitation expires 120 seconds after the ready moment, measured on the loop's clock.
  EXPECT_EQ(invitation.expires_at, loop.now().adding(120));
  EXPECT_EQ(invitation.token.size(), 43u);            // base64url, no padding
  EXPECT_EQ(invitation.host_public_key.size(), 44u);  // standard base64 with padding
  EXPECT_EQ(invitation.host_public_key.back(), '=');
  // The published key decodes to the raw public key of the identity kept in the host's secret
  // store.
  EXPECT_EQ(*platform::base64Decode(invitation.host_public_key),
            signalling::loadOrCreateIdentityKey(host_store).publicKey().raw());

  const auto relays = network->relays("host");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_TRUE(relays[0]->is_started());
  EXPECT_FALSE(relays[0]->is_closed());
  // No one has joined the relay room yet, so it is still pending.
  EXPECT_TRUE(Access::hasPendingRelay(*host));
}

TEST_F(HostingTest, AViewerRolePeerCannotHostAndNothingIsTornDown) {
  const auto invitation = hostReady();
  viewer->connect(invitation, std::nullopt);
  pump();
  // startHosting throws on a viewer-role peer and leaves that peer's connected session alone, so
  // no disconnect is reported.
  EXPECT_EQ(transportErrorOf([&] { viewer->startHosting(); }), TransportError::Kind::unavailable);
  EXPECT_EQ(viewer_record.disconnects, 0);
  EXPECT_TRUE(Access::hasSignaling(*viewer));
}

TEST_F(HostingTest, StartFailuresThrowAfterTearingDownThePreviousSession) {
  struct Row {
    const char* name;
    std::function<void(PeerBench&)> arrange;
    TransportError::Kind expected;
  };
  // Each row breaks one thing hosting needs before the second startHosting: the local address
  // lookup, the read from the identity key store, or the listener.
  const std::vector<Row> rows = {
      {"no local address",
       [](PeerBench& b) { b.local_address = []() -> std::string { throw TransportError::unavailable(); }; },
       TransportError::Kind::unavailable},
      {"identity store unreadable",
       [](PeerBench& b) {
         b.host_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, -25308);
       },
       TransportError::Kind::keychain},
      {"listener refused", [](PeerBench& b) { b.network->refuse_listeners = true; }, TransportError::Kind::unavailable},
  };
  // For each row, the previous session must be torn down before the error is thrown. Signalling
  // and the invitation are gone at once, and after pumping, the scripted viewer has seen one
  // failure and the host one disconnect.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    // A session with an adopted viewer runs first, so its teardown is visible.
    b.host->startHosting();
    b.pump();
    auto scripted = ScriptedEnd::viewerOverLan(*b.network, *b.host->pairing_invitation());
    scripted->start();
    b.pump();
    ASSERT_TRUE(Access::hasSignaling(*b.host));
    row.arrange(b);
    EXPECT_EQ(transportErrorOf([&] { b.host->startHosting(); }), row.expected);
    EXPECT_FALSE(Access::hasSignaling(*b.host));
    EXPECT_FALSE(b.host->pairing_invitation());
    b.pump();
    EXPECT_EQ(scripted->failures, 1);
    EXPECT_EQ(b.host_record.disconnects, 1);
  }
}

TEST_F(HostingTest, ListenerStatesEndTheSessionOrChangeNothing) {
  struct Row {
    SignallingListener::State state;
    bool has_port;
    States expected;
  };
  // Only failed, or ready without a port, end listening with a line. Setup, waiting and cancelled
  // leave the listener in place and add no line.
  const std::vector<Row> rows = {
      {SignallingListener::State::failed, true, {"Starting local network listener", "Local network listener failed"}},
      {SignallingListener::State::ready, false, {"Starting local network listener", "Local listener unavailable"}},
      {SignallingListener::State::setup, true, {"Starting local network listener"}},
      {SignallingListener::State::waiting, true, {"Starting local network listener"}},
      {SignallingListener::State::cancelled, true, {"Starting local network listener"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.state));
    PeerBench b;
    b.network->listeners_report_ready = false;
    b.host->startHosting();
    FakeListener* listener = b.network->listener();
    listener->has_port = row.has_port;
    listener->report(row.state);
    EXPECT_EQ(b.host_record.states, row.expected);
    EXPECT_FALSE(b.host->pairing_invitation());
    EXPECT_EQ(b.host_record.disconnects, 0);  // only listening: nothing to report
    // The listener survives exactly when no second line was reported.
    EXPECT_EQ(Access::hasListener(*b.host), row.expected.size() == 1);
  }
}

TEST_F(HostingTest, AnInvitationThatCannotBeMadeEndsTheSession) {
  // An address that cannot form an invitation makes the ready step fail, so the listener is
  // dropped and no relay room is joined.
  local_address = [] { return std::string("not/an address"); };
  host->startHosting();
  pump();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Could not create invitation"}));
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_TRUE(network->relays("host").empty());
}

TEST_F(HostingTest, StartingTwiceTearsTheFirstSessionDownCompletely) {
  host->startHosting();
  pump();
  const auto first = *host->pairing_invitation();
  const auto first_relay = network->relays("host").at(0);

  // The second start tears the first session down synchronously: its relay is closed by its owner
  // and the invitation is cleared before any pump.
  host->startHosting();
  EXPECT_TRUE(first_relay->closed_by_owner());
  EXPECT_FALSE(host->pairing_invitation());
  EXPECT_EQ(network->listeners().size(), 1u);  // the first one is gone
  pump();
  const auto second = *host->pairing_invitation();
  EXPECT_NE(second.token, first.token);
  // A fresh listener brings a fresh port, and a fresh invitation brings a fresh token.
  EXPECT_NE(second.port, first.port);
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair",
                                        "Starting local network listener", "Ready to pair"}));
}

TEST_F(HostingTest, AReadyReportQueuedBeforeATeardownCreatesNoInvitation) {
  host->startHosting();  // its "ready" is now queued on the loop
  // Disconnecting before the pump means the queued ready report arrives for a session that is
  // already gone, and it must be ignored. No disconnect is reported, because nothing was running
  // yet.
  host->disconnect();
  pump();
  EXPECT_FALSE(host->pairing_invitation());
  EXPECT_EQ(host_record.states, States{"Starting local network listener"});
  EXPECT_TRUE(network->relays("host").empty());
  EXPECT_EQ(host_record.disconnects, 0);
}

TEST_F(HostingTest, AListenerReadyAgainWhileWaitingReplacesInvitationRoomAndTimeout) {
  const auto first = hostReady();
  loop.advance(100);
  // With no viewer adopted, a second ready report issues a new token, closes the first room, joins
  // a new one and restarts the 120-second timeout from this report.
  network->listener()->report(SignallingListener::State::ready);
  const auto second = *host->pairing_invitation();
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.expires_at, loop.now().adding(120));
  const auto relays = network->relays("host");
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_TRUE(relays[0]->closed_by_owner());
  EXPECT_FALSE(relays[1]->is_closed());
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Ready to pair"}));
  loop.advance(119);  // the first invitation's deadline has passed: the timeout restarted
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
  // The second report came at 100 seconds, so the timeout falls due at 100 + 120 = 220, which is
  // reached here.
  loop.advance(1);
  EXPECT_EQ(host_record.lastState(), "Connection timed out; create a new invitation");
}

// A listener that comes back must not swap the invitation under a viewer that already holds it:
// the viewer's hello is authenticated with the old token, and the session's re-route room is
// derived from it.
TEST_F(HostingTest, AListenerReadyAgainKeepsTheInvitationWhileAViewerIsAdopted) {
  const auto invitation = hostReady();
  auto scripted = ScriptedEnd::viewerOverLan(*network, invitation);
  scripted->start();
  pump();
  ASSERT_EQ(scripted->received.size(), 1u);  // the host hello

  // While a viewer is adopted, a repeated ready report is ignored: the same invitation stays, the
  // same room stays open and no line is added.
  network->listener()->report(SignallingListener::State::ready);
  EXPECT_EQ(*host->pairing_invitation(), invitation);
  EXPECT_EQ(network->relays("host").size(), 1u);
  EXPECT_FALSE(network->relays("host")[0]->is_closed());
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));

  // The viewer's hello under the original token still pairs, and the approved session keeps
  // that token for its re-route room.
  scripted->sendHello("clientHello", scripted->answerHostHello(invitation));
  pump();
  EXPECT_EQ(host_record.lastState(), "Approve this peer to begin");
  // Even with approval pending after a verified hello, another ready report leaves the invitation
  // in place.
  network->listener()->report(SignallingListener::State::ready);
  EXPECT_EQ(*host->pairing_invitation(), invitation);
  host->acceptPeer();
  // The session token is compared as the decoded bytes of the invitation's token.
  EXPECT_EQ(Access::sessionToken(*host), core::invitationTokenBytes(invitation.token));
}

TEST_F(HostingTest, TheConnectionTimeoutNeverWaitsLessThanOneSecond) {
  const std::vector<double> requested = {0, -5, 0.5, 1, std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::infinity()};
  // Zero, negative, sub-second, NaN and negative-infinite requests all fire between 0.999 and
  // 1.001 seconds after arming.
  for (const double seconds : requested) {
    SCOPED_TRACE(seconds);
    PeerBench b;
    b.host->startHosting();
    b.pump();
    Access::armConnectionTimeout(*b.host, seconds);
    b.loop.advance(0.999);
    EXPECT_EQ(b.host_record.lastState(), "Ready to pair");
    b.loop.advance(0.002);
    EXPECT_EQ(b.host_record.lastState(), "Connection timed out; create a new invitation");
  }
}

// The timeout ends the session with a status line rather than a disconnect.
TEST_F(HostingTest, AReadyToPairHostTimesOutAfter120SecondsWithoutOnDisconnect) {
  hostReady();
  loop.advance(119.9);
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
  loop.advance(0.1);
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair",
                                        "Connection timed out; create a new invitation"}));
  EXPECT_EQ(host_record.disconnects, 0);
  // Once the timeout fires, the listener, the room and the invitation are all gone even though
  // on_disconnect was never called.
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_TRUE(network->relays("host")[0]->closed_by_owner());
  EXPECT_FALSE(host->pairing_invitation());
}

TEST_F(HostingTest, AConnectionArrivingAfterExpiryIsCancelledAndTheTimeoutEndsTheSession) {
  // The timeout armed at "Ready to pair" falls due with the invitation; a connection made in
  // between by a replaced timer is the only way to reach an open listener after expiry.
  const auto invitation = hostReady();
  // Re-arming for 125 seconds replaces the timer armed at "Ready to pair", leaving five seconds
  // past the invitation's expiry during which the listener is still open.
  Access::armConnectionTimeout(*host, 125);
  loop.advance(120);
  auto scripted = ScriptedEnd::viewerOverLan(*network, invitation);
  scripted->start();
  pump();
  // At 120 seconds the invitation has expired, so this local connection is refused rather than
  // adopted.
  EXPECT_EQ(scripted->failures, 1);  // refused by the host
  EXPECT_FALSE(Access::hasSignaling(*host));
  // The replacement timer falls due at 125 seconds and ends the session with the timeout line.
  loop.advance(5);
  EXPECT_EQ(host_record.lastState(), "Connection timed out; create a new invitation");
}

TEST_F(HostingTest, ANetworkCheckIsReplacedByTheNextAndOutlivesATeardown) {
  host->startHosting();
  // Each call starts a new check, and only the latest one's report is kept.
  host->checkNetwork();
  ASSERT_EQ(host_checks.size(), 2u);
  host_checks[0](blockedReport("Mac"));  // replaced: ignored
  EXPECT_FALSE(host->local_network());
  host->disconnect();
  // The report of the latest check still lands after disconnect, and it is recorded as one host
  // diagnosis.
  host_checks[1](goodReport());
  EXPECT_EQ(host->local_network(), goodReport());
  ASSERT_EQ(host_record.diagnoses.size(), 1u);
  EXPECT_EQ(host_record.diagnoses[0].local, goodReport());
  EXPECT_TRUE(host_record.diagnoses[0].is_host);
}

TEST_F(HostingTest, TheDirectFailurePrefixIsExact) {
  EXPECT_EQ(WebRTCPeer::direct_failure_prefix, "Couldn't connect directly.");
  EXPECT_EQ(WebRTCPeer::direct_failure_prefix.size(), 26u);
}

TEST_F(HostingTest, UnsetCallbacksAreSkipped) {
  // Peers rebuilt from bare services have none of the fixture's callbacks set. A full pairing,
  // approval and rejection must still run without calling them.
  host = WebRTCPeer::create(true, services("host"));
  viewer = WebRTCPeer::create(false, services("viewer"));
  host->startHosting();
  pump();
  viewer->connect(*host->pairing_invitation(), std::nullopt);
  pump();
  host->acceptPeer();
  pump();
  EXPECT_TRUE(host->session_epoch());
  EXPECT_EQ(viewer->session_epoch(), host->session_epoch());
  host->rejectPeer();
  pump();
  // Rejecting the peer clears the viewer's epoch as well as the host's.
  EXPECT_FALSE(viewer->session_epoch());
}

// --- Teardown --------------------------------------------------------------------------------

TEST_F(HostingTest, DisconnectOnAFreshPeerOrTwiceDoesNothingVisible) {
  host->disconnect();
  host->disconnect();
  viewer->disconnect();
  // With nothing running, disconnect records no event, even when it is called twice.
  EXPECT_TRUE(host_record.events.empty());
  EXPECT_TRUE(viewer_record.events.empty());
}

TEST_F(HostingTest, OnDisconnectComesOnceAndLastEvenWhenItsHandlerDisconnectsAgain) {
  pairedOverLan();
  int calls = 0;
  // The handler runs only after every field has been reset. Its own disconnect finds nothing to
  // tear down, so the count stays at one.
  host->on_disconnect = [&] {
    ++calls;
    EXPECT_FALSE(host->pairing_invitation());  // every field is reset by then
    EXPECT_FALSE(host->peer_name());
    host->disconnect();  // finds nothing running
  };
  host->disconnect();
  EXPECT_EQ(calls, 1);
}

TEST_F(HostingTest, OnlyATransportAMediaSessionOrAnEpochCountsAsSomethingRunning) {
  struct Row {
    const char* name;
    std::function<void(PeerBench&)> reach;
    int expected;
  };
  // Listening alone does not count as something running, so its teardown reports nothing. An
  // adopted transport or an approved session each gives exactly one on_disconnect.
  const std::vector<Row> rows = {
      {"listening", [](PeerBench& b) { b.hostReady(); }, 0},
      {"transport adopted", [](PeerBench& b) {
         b.hostReady();
         b.viewer->connect(*b.host->pairing_invitation(), false);
         b.pump();
       }, 1},
      {"approved", [](PeerBench& b) { b.approvedOverLan(); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    row.reach(b);
    const std::size_t lines = b.host_record.states.size();
    b.host->disconnect();
    EXPECT_EQ(b.host_record.disconnects, row.expected);
    EXPECT_EQ(b.host_record.states.size(), lines);  // a teardown reports no line of its own
  }
}

TEST_F(HostingTest, TeardownKeepsTheLocalReportAndDropsTheRemoteOne) {
  // Cleared first, so the assertion below can only see checks that were started during pairing.
  viewer_checks.clear();
  approvedOverLan();
  host_checks.back()(goodReport());
  ASSERT_TRUE(viewer_checks.size() >= 1u);
  // Once pumped, the viewer's report reaches the host as its remote network report.
  viewer_checks.back()(goodReport("iPhone"));
  pump();
  ASSERT_TRUE(host->remote_network());
  // The media session is captured before the teardown so that afterwards the test can check it was
  // closed.
  const auto session = Access::peerConnection(*host);
  host->disconnect();
  // The local report survives the teardown, while the remote report, the epoch, the video track
  // and the media session are dropped.
  EXPECT_EQ(host->local_network(), goodReport());
  EXPECT_FALSE(host->remote_network());
  EXPECT_FALSE(host->session_epoch());
  EXPECT_FALSE(host->video_track());
  EXPECT_TRUE(hostMedia() == nullptr);
  EXPECT_TRUE(static_cast<FakeMediaSession&>(*session).is_closed);
}

TEST_F(HostingTest, LateEventsOfATornDownSessionChangeNothing) {
  const auto invitation = hostReady();
  auto scripted = ScriptedEnd::viewerOverLan(*network, invitation);
  scripted->start();
  pump();
  const auto host_end = network->locals("host").at(0);
  // Callbacks as the old session installed them, kept past the teardown.
  const auto late_message = host_end->on_message;
  const auto late_failure = host_end->on_failure;
  const auto late_relay_ready = network->relays("host").at(0)->on_ready;
  FakeListener* listener = network->listener();
  const auto late_connection = listener->on_connection;
  const auto late_listener_state = listener->on_state;
  // All five handlers exist before the teardown, so the calls below really exercise stale ones.
  ASSERT_TRUE(late_message && late_failure && late_relay_ready && late_connection && late_listener_state);

  host->disconnect();
  EXPECT_EQ(host_record.disconnects, 1);
  const auto before = host_record.events;

  // The scripted viewer sends its hello, and the frame it sent is then replayed into the stale
  // message handler.
  scripted->sendHello("clientHello", scripted->answerHostHello(invitation));
  late_message(network->locals("viewer").at(0)->sent().back());
  late_failure();
  late_relay_ready();
  late_listener_state(SignallingListener::State::ready);
  late_listener_state(SignallingListener::State::failed);
  auto late = ScriptedEnd::viewerOverLan(*network, invitation);  // a late local connect
  // A connection handed to the stale listener handler is closed rather than adopted.
  late_connection(PendingTransport{late->transport, [] {}});
  loop.advance(300);  // every timer of the old session would have fired by now
  pump();

  // No event was added after the teardown.
  EXPECT_EQ(host_record.events, before);
  EXPECT_TRUE(late->transport->is_closed());
  EXPECT_FALSE(host->pairing_invitation());
  EXPECT_FALSE(Access::hasSignaling(*host));
}

TEST_F(HostingTest, ALateRelayFrameOfATornDownSessionChangesNothing) {
  const auto invitation = hostReady();
  auto client = ScriptedEnd::inRelayRoom(*network, invitation, "client");
  client->start();
  pump();
  // The client came in through the relay room, so signalling runs over the relay rather than a
  // local link.
  ASSERT_TRUE(Access::isRelaySignaling(*host));
  const auto late_message = network->relays("host").at(0)->on_message;
  const auto late_failure = network->relays("host").at(0)->on_failure;
  host->disconnect();
  const auto before = host_record.events;
  const auto hello = client->answerHostHello(invitation);
  // A valid clientHello and an unparsable frame are both fed to the stale relay handler, followed
  // by a stale failure.
  late_message(ScriptedEnd::bytesOf(
      signalling::encodeWireMessage(signalling::WireMessage{"clientHello", hello, std::nullopt})));
  late_message(ScriptedEnd::bytesOf("not a frame"));
  late_failure();
  pump();
  EXPECT_EQ(host_record.events, before);
  // The stale hello produces no approval request on the host.
  EXPECT_TRUE(host_record.requests.empty());
}

}  // namespace
}  // namespace kv::peer
