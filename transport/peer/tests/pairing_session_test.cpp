// The signalling session: which transport wins, the hello exchange, approval and refusal,
// transport failure, and the status-line sequences of whole sessions and of every timeout.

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
using signalling::SignalPacket;
using States = std::vector<std::string>;

// The fixture supplies the host, viewer, fake network, loop and the records of each end's lines
// and events.
class PairingSessionTest : public PeerPairTest {};

TEST_F(PairingSessionTest, ASuccessfulSessionOverTheLocalNetwork) {
  // approvedOverLan runs the whole path: a ready host, a viewer on the local network, approval,
  // and media negotiation.
  approvedOverLan();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Peer approved; establishing encrypted media"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Waiting for host approval",
                                          "Approved; connecting encrypted media"}));
  // The request is raised before its prompt; the media negotiated through the fake engine
  // reports both ends authenticated once, with the host's epoch.
  EXPECT_EQ(host_record.events, (std::vector<std::string>{
                                    "state:Starting local network listener", "state:Ready to pair",
                                    "request:Pocket Viewer", "state:Approve this peer to begin",
                                    "state:Peer approved; establishing encrypted media", "authenticated"}));
  // Exactly one pairing request is raised, carrying the viewer's 32-byte identity key.
  ASSERT_EQ(host_record.requests.size(), 1u);
  EXPECT_EQ(host_record.requests[0].identity.size(), 32u);
  // Both ends report authentication once, with the same epoch, which is the host's.
  EXPECT_EQ(host_record.authenticated, std::vector<platform::Uuid>{*host->session_epoch()});
  EXPECT_EQ(viewer_record.authenticated, std::vector<platform::Uuid>{*host->session_epoch()});
  EXPECT_EQ(viewer->session_epoch(), host->session_epoch());
  EXPECT_EQ(host->peer_name(), "Pocket Viewer");
  EXPECT_EQ(viewer->peer_name(), "Studio Mac");

  // The invitation is spent and nothing else can arrive.
  EXPECT_FALSE(host->pairing_invitation());
  // The host's listener, pending relay join, handshake and identity are all gone. The relay it
  // held was closed by the host itself.
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_FALSE(Access::hasPendingRelay(*host));
  EXPECT_TRUE(network->relays("host").at(0)->closed_by_owner());
  EXPECT_FALSE(Access::hasHandshake(*host));
  EXPECT_FALSE(Access::hasIdentity(*host));
  EXPECT_FALSE(Access::hasHandshake(*viewer));
  EXPECT_FALSE(Access::remoteInvitation(*viewer));
  // Both ends end up holding the same 32-byte session token.
  EXPECT_EQ(Access::sessionToken(*host)->size(), 32u);
  EXPECT_EQ(Access::sessionToken(*host), Access::sessionToken(*viewer));

  // The host offered, the viewer answered, and each holds the other's description.
  ASSERT_TRUE(hostMedia() && viewerMedia());
  EXPECT_TRUE(hostMedia()->configuration.is_host);
  EXPECT_FALSE(viewerMedia()->configuration.is_host);
  EXPECT_EQ(hostMedia()->local->type, SessionDescriptionType::offer);
  EXPECT_EQ(viewerMedia()->remote, hostMedia()->local);
  EXPECT_EQ(hostMedia()->remote, viewerMedia()->local);
  EXPECT_EQ(hostMedia()->data_channel->label(), "kestrelvane-control-v1");
  // The host's video track is the screen track of its media session.
  EXPECT_EQ(host->video_track(), std::static_pointer_cast<VideoTrack>(hostMedia()->screen_track));
  EXPECT_EQ(host_record.disconnects, 0);
  EXPECT_EQ(viewer_record.disconnects, 0);
}

TEST_F(PairingSessionTest, ASuccessfulSessionThroughTheRelayRoom) {
  const auto invitation = hostReady();
  // Passing false as connect's second argument sends the viewer to the relay room instead of the
  // local network, as the viewer's first line shows.
  viewer->connect(invitation, false);
  pump();
  EXPECT_EQ(host_record.lastState(), "Approve this peer to begin");
  host->acceptPeer();
  pump();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Peer approved; establishing encrypted media"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting through Kestrelvane relay", "Waiting for host approval",
                                          "Approved; connecting encrypted media"}));
  EXPECT_TRUE(Access::isRelaySignaling(*host));
  EXPECT_TRUE(Access::isRelaySignaling(*viewer));
  // Once signalling goes through the relay, both ends and the media session use the relay's ICE
  // servers. The viewer never tried the local network.
  EXPECT_EQ(Access::iceServers(*host), network->relay_ice_servers);
  EXPECT_EQ(Access::iceServers(*viewer), network->relay_ice_servers);
  EXPECT_EQ(hostMedia()->configuration.ice_servers, network->relay_ice_servers);
  EXPECT_TRUE(network->locals("viewer").empty());
  EXPECT_EQ(host_record.authenticated.size(), 1u);
}

TEST_F(PairingSessionTest, ADeclinedSessionOnBothEnds) {
  pairedOverLan();
  // pairedOverLan stops at the approval prompt, leaving the decision to the test.
  host->rejectPeer();
  pump();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Pairing declined"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Waiting for host approval",
                                          "Pairing declined by host"}));
  // The owner sees the teardown before the reason, on both ends.
  EXPECT_EQ(std::vector<std::string>(host_record.events.end() - 2, host_record.events.end()),
            (std::vector<std::string>{"disconnect", "state:Pairing declined"}));
  EXPECT_EQ(std::vector<std::string>(viewer_record.events.end() - 2, viewer_record.events.end()),
            (std::vector<std::string>{"disconnect", "state:Pairing declined by host"}));
}

TEST_F(PairingSessionTest, RejectingWithoutASecureChannelStillTearsDownAndSaysSo) {
  hostReady();
  // There is no viewer, so the listener closes and the line is shown, but no disconnect is
  // reported.
  host->rejectPeer();
  EXPECT_EQ(host_record.lastState(), "Pairing declined");
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_EQ(host_record.disconnects, 0);
}

TEST_F(PairingSessionTest, AnApprovalWithoutAVerifiedViewerChangesNothing) {
  hostReady();
  // acceptPeer before any viewer is verified adds no line and creates no epoch.
  host->acceptPeer();
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
  EXPECT_FALSE(host->session_epoch());
  viewer->acceptPeer();  // never on a viewer
  EXPECT_TRUE(viewer_record.states.empty());
}

// The owner answers from inside the request when the viewer is trusted or auto-approval is
// open; the prompt must then not follow the answer.
TEST_F(PairingSessionTest, AnAnswerGivenInsideThePairingRequestIsTheLastLine) {
  struct Row {
    const char* name;
    std::function<void(WebRTCPeer&)> answer;
    States expected;
  };
  const std::vector<Row> rows = {
      {"approve", [](WebRTCPeer& p) { p.acceptPeer(); },
       {"Starting local network listener", "Ready to pair", "Peer approved; establishing encrypted media"}},
      {"decline", [](WebRTCPeer& p) { p.rejectPeer(); },
       {"Starting local network listener", "Ready to pair", "Pairing declined"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    // The answer is given from inside on_pairing_request, so the "Approve this peer" line must not
    // appear after it.
    b.host->on_pairing_request = [&b, &row](const signalling::PairingRequest&) { row.answer(*b.host); };
    const auto invitation = b.hostReady();
    // nullopt makes the viewer start on the local network.
    b.viewer->connect(invitation, std::nullopt);
    b.pump();
    EXPECT_EQ(b.host_record.states, row.expected);
  }
}

TEST_F(PairingSessionTest, AnApprovalAfterTheInvitationExpiredWaitsForTheTimeout) {
  const auto invitation = hostReady();
  // The viewer's hello arrives at 119.5 s, just before the invitation's 120 s validity runs out.
  loop.advance(119.5);
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  lan->sendHello("clientHello", lan->answerHostHello(invitation));
  pump();
  ASSERT_EQ(host_record.lastState(), "Approve this peer to begin");
  loop.advance(0.6);  // expired; the timeout armed at verification waits at least a second
  host->acceptPeer();
  // Verification at 119.5 s armed a timeout of at least a second, ending at 120.5 s. At 120.1 s
  // the invitation has expired, so acceptPeer does nothing; the session waits for that timeout,
  // which comes 0.4 s later.
  EXPECT_EQ(host_record.lastState(), "Approve this peer to begin");
  EXPECT_FALSE(host->session_epoch());
  ASSERT_TRUE(host->pairing_invitation());
  loop.advance(0.4);
  EXPECT_EQ(host_record.lastState(), "Connection timed out; create a new invitation");
}

// --- Which transport wins ----------------------------------------------------------------------

TEST_F(PairingSessionTest, TheRelayReplacesALocalViewerWhoseHelloIsNotVerified) {
  const auto invitation = hostReady();
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  ASSERT_EQ(lan->received.size(), 1u);
  // The local hello's ephemeral key is kept so it can be compared with the hello sent into the
  // relay.
  const auto lan_hello = lan->message(0).hello->hello;

  viewer->connect(invitation, false);
  pump();
  // When the relay viewer arrived, the host closed the local transport that had not been verified.
  EXPECT_EQ(lan->failures, 1);  // closed by the host
  EXPECT_TRUE(Access::isRelaySignaling(*host));
  // The first thing the host sent into the relay room is a new host hello.
  const auto relay_hello = signalling::decodeWireMessage(ScriptedEnd::textOf(network->relays("host").at(0)->sent().at(0)));
  EXPECT_EQ(relay_hello.kind, "hostHello");
  EXPECT_NE(relay_hello.hello->hello.ephemeral, lan_hello.ephemeral);  // a fresh handshake
  EXPECT_EQ(host_record.lastState(), "Approve this peer to begin");
  EXPECT_EQ(host_record.requests.at(0).name, "Pocket Viewer");
}

TEST_F(PairingSessionTest, ALocalConnectionAfterTheRelayWasAdoptedIsRefused) {
  const auto invitation = hostReady();
  viewer->connect(invitation, false);
  pump();
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  // The local viewer is closed without being sent any hello.
  EXPECT_EQ(lan->failures, 1);
  EXPECT_TRUE(lan->received.empty());
  EXPECT_TRUE(Access::isRelaySignaling(*host));
}

TEST_F(PairingSessionTest, ARelayJoinAfterAVerifiedLocalHelloIsClosed) {
  pairedOverLan();
  const auto lines = host_record.states;
  // A second client joins the relay room after the local hello was already verified.
  auto late = ScriptedEnd::inRelayRoom(*network, *host->pairing_invitation(), "client");
  late->start();
  pump();
  EXPECT_EQ(late->failures, 1);
  // The host closes its own relay. The local session is untouched, adds no new line, and can still
  // be approved.
  EXPECT_TRUE(network->relays("host").at(0)->closed_by_owner());
  EXPECT_FALSE(Access::isRelaySignaling(*host));
  EXPECT_EQ(host_record.states, lines);
  host->acceptPeer();
  pump();
  EXPECT_EQ(viewer_record.lastState(), "Approved; connecting encrypted media");
}

// --- Frames that end the session ----------------------------------------------------------------

TEST_F(PairingSessionTest, BadFramesEndTheSessionWithTheAuthenticationLine) {
  struct Row {
    const char* name;
    std::function<void(ScriptedEnd&, const core::PairingInvitation&)> send;
  };
  // Sends arbitrary text straight over the transport, without wire encoding.
  const auto raw = [](ScriptedEnd& end, const std::string& text) { end.transport->send(ScriptedEnd::bytesOf(text)); };
  const std::vector<Row> rows = {
      {"not JSON", [&](ScriptedEnd& e, const core::PairingInvitation&) { raw(e, "{nope"); }},
      {"unknown kind", [&](ScriptedEnd& e, const core::PairingInvitation&) { raw(e, R"({"kind":"hello"})"); }},
      {"host hello at the host",
       [](ScriptedEnd& e, const core::PairingInvitation&) { e.sendHello("hostHello", e.handshake->makeHostHello()); }},
      {"secure frame before the hellos finish",
       [](ScriptedEnd& e, const core::PairingInvitation&) {
         // A fresh SecureSignaling was never given handshake keys, and the host's hellos have not
         // finished, so the sealed frame must be refused.
         e.channel = signalling::SecureSignaling{};
         SignalPacket packet;
         packet.kind = "network";
         e.sendSealed(packet);
       }},
      {"second client hello",
       [](ScriptedEnd& e, const core::PairingInvitation& invitation) {
         const auto hello = e.answerHostHello(invitation);
         e.sendHello("clientHello", hello);
         e.sendHello("clientHello", hello);
       }},
      {"tampered client hello",
       [](ScriptedEnd& e, const core::PairingInvitation& invitation) {
         auto hello = e.answerHostHello(invitation);
         // The name is changed after the hello was built, so it no longer matches what was
         // authenticated.
         hello.hello.name = "Someone Else";
         e.sendHello("clientHello", hello);
       }},
      {"client hello with a bad authentication code",
       [](ScriptedEnd& e, const core::PairingInvitation& invitation) {
         auto hello = e.answerHostHello(invitation);
         // Flips one bit of the first byte of the authentication code.
         hello.authentication[0] ^= 1;
         e.sendHello("clientHello", hello);
       }},
      {"client hello with a bad signature",
       [](ScriptedEnd& e, const core::PairingInvitation& invitation) {
         auto hello = e.answerHostHello(invitation);
         hello.signature[0] ^= 1;
         e.sendHello("clientHello", hello);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    const auto invitation = b.hostReady();
    auto scripted = ScriptedEnd::viewerOverLan(*b.network, invitation);
    scripted->start();
    b.pump();
    // The host hello has arrived, so each bad frame comes in the middle of the exchange.
    ASSERT_EQ(scripted->received.size(), 1u);
    row.send(*scripted, invitation);
    b.pump();
    EXPECT_EQ(b.host_record.lastState(), "Pairing or signaling authentication failed");
    // The disconnect is reported just before the final line.
    EXPECT_EQ(b.host_record.events.end()[-2], "disconnect");
    // Every one of these failures spends the invitation.
    EXPECT_FALSE(b.host->pairing_invitation());
  }
}

TEST_F(PairingSessionTest, AClientHelloAfterTheInvitationExpiredIsRefused) {
  const auto invitation = hostReady();
  // Adoption at 110 s arms a 15 s timeout ending at 125 s. The hello sent at 121 s falls after the
  // 120 s expiry but before that timeout.
  loop.advance(110);
  auto scripted = ScriptedEnd::viewerOverLan(*network, invitation);
  scripted->start();
  pump();
  loop.advance(11);  // past the expiry, before the 15-second timeout of the adoption
  scripted->sendHello("clientHello", scripted->answerHostHello(invitation));
  pump();
  EXPECT_EQ(host_record.lastState(), "Pairing or signaling authentication failed");
}

// The handshake reads the expiry from the wall clock, not from whichever timer is armed: after
// the machine slept past the expiry (the wall clock moved on, the session's timers did not), a
// viewer holding the token gets no pairing request on any way in, and the session ends.
TEST_F(PairingSessionTest, AnExpiredTokenIsRefusedAtTheHandshakeWhateverTimerIsArmed) {
  struct Row {
    const char* name;
    bool over_relay;
    bool connected_before_expiry;
  };
  for (const Row row : {Row{"local, connected before", false, true}, Row{"relay, joined before", true, true},
                        Row{"local, connected after", false, false}, Row{"relay, joined after", true, false}}) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    const auto invitation = b.hostReady();
    // Another step replaced the invitation's timeout with a later one.
    Access::armConnectionTimeout(*b.host, 600);
    const auto open = [&] {
      auto end = row.over_relay ? ScriptedEnd::inRelayRoom(*b.network, invitation, "client")
                                : ScriptedEnd::viewerOverLan(*b.network, invitation);
      end->start();
      b.pump();
      return end;
    };
    std::unique_ptr<ScriptedEnd> viewer;
    if (row.connected_before_expiry) viewer = open();
    b.loop.setNow(invitation.expires_at.adding(540));  // nine minutes past, no timer has run
    if (!row.connected_before_expiry) viewer = open();
    // Depending on how the viewer came in and when, the host may send no hello at all. The viewer
    // answers only a hello it actually received.
    if (!viewer->received.empty()) viewer->sendHello("clientHello", viewer->answerHostHello(invitation));
    b.pump();
    // No request is raised, no approval prompt is shown, the handshake stays unverified, and
    // acceptPeer creates no epoch.
    EXPECT_TRUE(b.host_record.requests.empty());
    EXPECT_NE(b.host_record.lastState(), "Approve this peer to begin");
    EXPECT_FALSE(Access::handshakeVerified(*b.host));
    b.host->acceptPeer();
    EXPECT_FALSE(b.host->session_epoch());
  }
}

// The wall clock is set back after the invitation was made (a time correction): by its date
// the invitation would stay live for as long as the step. Its age on the monotonic clock still
// ends it after its validity: a scan after that raises no pairing request and cannot be
// approved, and the wait for a viewer ends then too.
TEST_F(PairingSessionTest, AnInvitationOlderThanItsValidityIsRefusedWhenTheClockWasSetBack) {
  for (const bool over_relay : {false, true}) {
    SCOPED_TRACE(over_relay ? "relay" : "local");
    PeerBench b;
    const auto invitation = b.hostReady();
    // Only the wall clock moves back. The invitation's creation time stays where it was.
    b.loop.setNow(b.loop.now().adding(-540));  // set back nine minutes
    // Another step replaced the invitation's timeout with a later one.
    Access::armConnectionTimeout(*b.host, 600);
    // The loop moves validity_seconds + 5 past creation, yet the wall clock, set back 540 s, is
    // still before expires_at, as the assertion confirms.
    b.loop.advance(HostInvitation::validity_seconds + 5);
    ASSERT_GT(invitation.expires_at.since_reference, b.loop.now().since_reference);  // "live" by its date

    auto viewer = over_relay ? ScriptedEnd::inRelayRoom(*b.network, invitation, "client")
                             : ScriptedEnd::viewerOverLan(*b.network, invitation);
    viewer->start();
    b.pump();
    if (!viewer->received.empty()) viewer->sendHello("clientHello", viewer->answerHostHello(invitation));
    b.pump();
    EXPECT_TRUE(b.host_record.requests.empty());
    EXPECT_FALSE(Access::handshakeVerified(*b.host));
    b.host->acceptPeer();
    EXPECT_FALSE(b.host->session_epoch());
  }
}

TEST_F(PairingSessionTest, AClientHelloBeforeOurHostHelloIsRefused) {
  const auto invitation = hostReady();
  // Adopted but never ready, so no host hello has gone out.
  auto transport = std::make_shared<FakeTransport>(loop, FakeTransport::Kind::local, "host");
  // The empty callback hands the transport to the listener without the host ever sending a hello
  // on it.
  network->listener()->accept(PendingTransport{transport, [] {}});
  ASSERT_TRUE(Access::hasSignaling(*host));
  ScriptedEnd scripted;
  // The client hello is built and signed by hand with fixed byte fields. What this test checks is
  // the order of steps, not the hello's content.
  const auto hello = scripted.handshake.emplace(scripted.identity, *core::invitationTokenBytes(invitation.token), "x")
                         .sign(signalling::HandshakeHello{1, "client", "x", scripted.identity.publicKey().raw(),
                                                          Bytes(32, 1), Bytes(32, 2)},
                               Bytes{1});
  EXPECT_EQ(transportErrorOf([&] {
              // Calling the handler directly lets the test catch its TransportError.
              Access::handleWireMessage(*host, ScriptedEnd::bytesOf(signalling::encodeWireMessage(
                                                    signalling::WireMessage{"clientHello", hello, std::nullopt})));
            }),
            signalling::TransportError::Kind::authentication);
  EXPECT_FALSE(Access::handshakeVerified(*host));
}

// --- Transport failure ---------------------------------------------------------------------------

TEST_F(PairingSessionTest, LosingTheTransportBeforeVerificationGoesBackToWaiting) {
  const auto invitation = hostReady();
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  ASSERT_TRUE(Access::hasSignaling(*host));
  // The transport closes before any hello is verified.
  lan->transport->close();
  pump();
  // No new line appears and no disconnect is reported. Signalling is dropped and the same
  // invitation stays.
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));
  EXPECT_EQ(host_record.disconnects, 0);
  EXPECT_FALSE(Access::hasSignaling(*host));
  EXPECT_EQ(*host->pairing_invitation(), invitation);
  // The same invitation still pairs.
  viewer->connect(invitation, std::nullopt);
  pump();
  EXPECT_EQ(host_record.lastState(), "Approve this peer to begin");
}

TEST_F(PairingSessionTest, LosingTheTransportAfterVerificationEndsTheSession) {
  struct Row {
    const char* name;
    bool relay;
    bool accepted;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"local, awaiting approval", false, false, "Local network connection closed"},
      {"relay, awaiting approval", true, false, "Relay connection closed"},
      {"local, approved", false, true, "Local network connection closed"},
      {"relay, approved", true, true, "Relay connection closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    const auto invitation = b.hostReady();
    // Relay rows pass false and go through the relay room; local rows pass nullopt.
    b.viewer->connect(invitation, row.relay ? std::optional<bool>(false) : std::nullopt);
    b.pump();
    if (row.accepted) {
      b.host->acceptPeer();
      b.pump();
    }
    // The host's final line names the transport that closed, and the disconnect is reported just
    // before it.
    b.viewer->disconnect();
    b.pump();
    EXPECT_EQ(b.host_record.lastState(), row.line);
    EXPECT_EQ(std::vector<std::string>(b.host_record.events.end() - 2, b.host_record.events.end()),
              (std::vector<std::string>{"disconnect", std::string("state:") + row.line}));
  }
}

TEST_F(PairingSessionTest, LosingTheTransportOnceConnectedOnlyDropsSignalling) {
  approvedOverLan();
  // Once the session counts as connected, losing the transport drops only signalling: no line, no
  // disconnect, and the epoch is kept.
  Access::markConnected(*host);
  const auto lines = host_record.states;
  viewer->disconnect();
  pump();
  EXPECT_EQ(host_record.states, lines);
  EXPECT_EQ(host_record.disconnects, 0);
  EXPECT_FALSE(Access::hasSignaling(*host));
  EXPECT_TRUE(host->session_epoch());
}

TEST_F(PairingSessionTest, LosingTheTransportWhenTheInvitationExpiredEndsTheSession) {
  const auto invitation = hostReady();
  // Without expiry, losing the transport before verification returns the host to waiting, as an
  // earlier test shows. Here the close comes at 121 s, past the 120 s expiry, so the session ends
  // instead.
  loop.advance(110);
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  loop.advance(11);
  lan->transport->close();
  pump();
  EXPECT_EQ(host_record.lastState(), "Local network connection closed");
}

// After the relay failed before a hello was verified, the host joins the room again, but later
// and later: a room that keeps failing is not rejoined in a tight loop until the invitation
// expires.
TEST_F(PairingSessionTest, RejoiningTheRelayRoomAfterFailuresBacksOff) {
  const auto invitation = hostReady();
  // The delay doubles from 1 s and stops growing at 16 s.
  const std::vector<double> expected_delays = {1, 2, 4, 8, 16, 16};
  for (std::size_t round = 0; round < expected_delays.size(); ++round) {
    SCOPED_TRACE(round);
    auto client = ScriptedEnd::inRelayRoom(*network, invitation, "client");
    client->start();
    pump();
    ASSERT_TRUE(Access::isRelaySignaling(*host));
    // Counting the host's relays makes a rejoin show up as exactly one more.
    const std::size_t relays = network->relays("host").size();
    client->transport->close();  // the room ends before any hello was verified
    pump();
    EXPECT_FALSE(Access::hasSignaling(*host));
    EXPECT_FALSE(Access::hasPendingRelay(*host));
    // One hundredth of a second before each delay no new relay exists; at the delay exactly one
    // appears.
    loop.advance(expected_delays[round] - 0.01);
    EXPECT_EQ(network->relays("host").size(), relays) << "rejoined too early";
    loop.advance(0.01);
    EXPECT_EQ(network->relays("host").size(), relays + 1);
    EXPECT_TRUE(Access::hasPendingRelay(*host));
  }
  // The backoff adds no status lines.
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));
}

TEST_F(PairingSessionTest, ATeardownCancelsAPendingRelayRejoin) {
  const auto invitation = hostReady();
  auto client = ScriptedEnd::inRelayRoom(*network, invitation, "client");
  client->start();
  pump();
  client->transport->close();
  pump();
  const std::size_t relays = network->relays("host").size();
  // A teardown while a rejoin is pending cancels it: 30 s, longer than any delay, brings no new
  // relay.
  host->disconnect();
  loop.advance(30);
  EXPECT_EQ(network->relays("host").size(), relays);
}

// --- Timeouts ------------------------------------------------------------------------------------

// Each step of a session re-arms the connection timeout; the step's row names how long the
// session then waits, whose lines end it, and with which line.
TEST_F(PairingSessionTest, EveryTimeoutStepEndsTheSessionAfterItsOwnDuration) {
  using Ends = std::vector<std::unique_ptr<ScriptedEnd>>;
  struct Row {
    const char* name;
    std::function<void(PeerBench&, Ends&)> reach;
    bool host_side;
    double seconds;
    States expected;
    int disconnects;
  };
  // Host rows face a scripted viewer, which has no timers of its own to interfere.
  const auto scriptedLan = [](PeerBench& b, Ends& ends) {
    ends.push_back(ScriptedEnd::viewerOverLan(*b.network, *b.host->pairing_invitation()));
    ends.back()->start();
    b.pump();
    return ends.back().get();
  };
  // Builds on scriptedLan by also sending a verified client hello.
  const auto scriptedVerified = [scriptedLan](PeerBench& b, Ends& ends) {
    ScriptedEnd* lan = scriptedLan(b, ends);
    lan->sendHello("clientHello", lan->answerHostHello(*b.host->pairing_invitation()));
    b.pump();
    return lan;
  };
  // These are the lines expected for every host row that reaches approval.
  const States approved = {"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                           "Peer approved; establishing encrypted media", "Connection timed out; create a new invitation"};
  // When a step leaves less than the invitation's 120 s, the wait is whatever is left: a hello
  // verified at 30 s waits 90 s, a viewer verified at 50 s waits 70 s.
  const std::vector<Row> rows = {
      {"host: ready to pair", [](PeerBench& b, Ends&) { b.hostReady(); }, true, 120,
       {"Starting local network listener", "Ready to pair", "Connection timed out; create a new invitation"}, 0},
      {"host: connection adopted",
       [&](PeerBench& b, Ends& ends) {
         b.hostReady();
         scriptedLan(b, ends);
       },
       true, 15, {"Starting local network listener", "Ready to pair", "Connection timed out; create a new invitation"}, 1},
      {"host: hello verified (time left on the invitation)",
       [&](PeerBench& b, Ends& ends) {
         b.hostReady();
         b.loop.advance(30);
         scriptedVerified(b, ends);
       },
       true, 90,
       {"Starting local network listener", "Ready to pair", "Approve this peer to begin",
        "Connection timed out; create a new invitation"},
       1},
      {"host: transport lost before verification (time left)",
       [&](PeerBench& b, Ends& ends) {
         b.hostReady();
         b.loop.advance(100);
         // The transport is lost at 100 s, so 20 s remain on the invitation. No disconnect is
         // counted because nothing had been verified.
         scriptedLan(b, ends)->transport->close();
         b.pump();
       },
       true, 20, {"Starting local network listener", "Ready to pair", "Connection timed out; create a new invitation"}, 0},
      {"host: authorized sent",
       [&](PeerBench& b, Ends& ends) {
         b.hostReady();
         scriptedVerified(b, ends);
         b.host->acceptPeer();
         b.pump();
       },
       true, 15, approved, 1},
      {"host: offer made",
       [&](PeerBench& b, Ends& ends) {
         b.hostReady();
         ScriptedEnd* lan = scriptedVerified(b, ends);
         b.host->acceptPeer();
         b.pump();
         // The acknowledgement comes 10 s after approval and leads to the offer. The timeout is
         // then re-armed to 20 s from that point, replacing the 15 s after approval.
         b.loop.advance(10);
         SignalPacket acknowledged;
         acknowledged.kind = "acknowledged";
         acknowledged.epoch = b.host->session_epoch();
         lan->sendSealed(acknowledged);
         b.pump();
         ASSERT_EQ(b.media->sessions.size(), 1u);
       },
       true, 20, approved, 1},
      {"viewer: relay attempt",
       [](PeerBench& b, Ends&) {
         const auto invitation = b.hostReady();
         // With the host gone, nobody answers in the relay room, so the viewer's relay attempt
         // runs its 20 s.
         b.host->disconnect();  // nobody answers in the room
         b.viewer->connect(invitation, false);
         b.pump();
       },
       false, 20, {"Connecting through Kestrelvane relay", "Connection timed out; create a new invitation"}, 1},
      {"viewer: local attempt hangs, relay after 2.5 s",
       [](PeerBench& b, Ends&) {
         const auto invitation = b.hostReady();
         b.host->disconnect();
         // The local attempt hangs, so the viewer falls back to the relay after 2.5 s and then
         // waits 20 s, 22.5 s in all.
         b.network->local_connections_hang = true;
         b.viewer->connect(invitation, std::nullopt);
         b.pump();
       },
       false, 22.5,
       {"Connecting over local network", "Connecting through Kestrelvane relay",
        "Connection timed out; create a new invitation"},
       1},
      {"viewer: hello verified (time left on the invitation)",
       [](PeerBench& b, Ends&) {
         const auto invitation = b.hostReady();
         // Verification at 50 s leaves 70 s of the invitation.
         b.loop.advance(50);
         b.viewer->connect(invitation, std::nullopt);
         b.pump();
       },
       false, 70,
       {"Connecting over local network", "Waiting for host approval", "Connection timed out; create a new invitation"}, 1},
      {"viewer: authorized received", [](PeerBench& b, Ends&) { b.approvedOverLan(); }, false, 20,
       {"Connecting over local network", "Waiting for host approval", "Approved; connecting encrypted media",
        "Connection timed out; create a new invitation"},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    Ends ends;
    row.reach(b, ends);
    const PeerRecord& record = row.host_side ? b.host_record : b.viewer_record;
    // Checks just before the row's duration that nothing has ended, then checks the full sequence
    // of lines exactly at it.
    b.loop.advance(row.seconds - 0.01);
    EXPECT_NE(record.lastState(), "Connection timed out; create a new invitation") << "ended early";
    b.loop.advance(0.01);
    EXPECT_EQ(record.states, row.expected);
    EXPECT_EQ(record.disconnects, row.disconnects);
  }
}

TEST_F(PairingSessionTest, AfterApprovalATimeoutCarriesDirectConnectionAdvice) {
  const auto invitation = hostReady();
  // Calls the most recent stored host check with a good report, so the host's own network is not
  // the one blamed.
  host_checks.back()(goodReport());
  auto lan = ScriptedEnd::viewerOverLan(*network, invitation);
  lan->start();
  pump();
  lan->sendHello("clientHello", lan->answerHostHello(invitation));
  pump();
  host->acceptPeer();
  pump();
  SignalPacket acknowledged;
  acknowledged.kind = "acknowledged";
  acknowledged.epoch = host->session_epoch();
  acknowledged.network = blockedReport("iPhone");
  // The acknowledgement carries the viewer's blocked report and the network feature, and the host
  // keeps that report as remote_network.
  acknowledged.features = std::vector<std::string>{"network_v1"};
  lan->sendSealed(acknowledged);
  pump();
  ASSERT_EQ(host->remote_network(), blockedReport("iPhone"));
  // The timeout 20 s after the offer ends the session. Its line gives advice drawn from the
  // viewer's report in place of the generic timeout line.
  loop.advance(20);
  EXPECT_EQ(host_record.lastState(),
            "Couldn't connect directly. The iPhone's Wi\u2011Fi network doesn't allow direct connections. Ask them to "
            "switch to mobile data or another Wi\u2011Fi.");
}

TEST_F(PairingSessionTest, BeforeApprovalATimeoutCarriesNoAdvice) {
  host->checkNetwork();
  // Even when the host's own report is blocked, a timeout before approval shows only the generic
  // line.
  host_checks.back()(blockedReport("Mac"));
  hostReady();
  loop.advance(120);
  EXPECT_EQ(host_record.lastState(), "Connection timed out; create a new invitation");
}

}  // namespace
}  // namespace kv::peer
