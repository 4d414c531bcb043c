// Sealed signals: every kind under its role, state and epoch rules, the size limits, the
// candidate queue, the network-report exchange and the send paths.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/manual_executor.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/tests/scripted_end.h"
#include "transport/signalling/control_packet.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using signalling::SignalPacket;
using signalling::TransportError;
using Kind = TransportError::Kind;

// The SDP line that description places after "v=0"; a description with only "v=0" is refused for
// lacking it.
const std::string kFingerprint = "a=fingerprint:sha-256 AB:CD\r\n";

// Sets only kind and epoch; all other fields keep their defaults.
SignalPacket packet(const std::string& kind, std::optional<platform::Uuid> epoch) {
  SignalPacket p;
  p.kind = kind;
  p.epoch = epoch;
  return p;
}

// The sdp is "v=0\r\n" plus the fingerprint line (34 bytes together), padded with 'x' to exactly
// `size` bytes, so 131073 gives a 131073-byte sdp. A size under 34 would truncate the prefix and
// cut the fingerprint; callers here pass 200 or more.
SignalPacket description(const std::string& kind, std::optional<platform::Uuid> epoch, std::size_t size) {
  SignalPacket p = packet(kind, epoch);
  std::string sdp = "v=0\r\n" + kFingerprint;
  sdp.resize(size, 'x');
  p.sdp = sdp;
  return p;
}

// An "ice" packet whose candidate is `size` copies of 'c' with mid "0"; the rows use it to probe
// the 4,096-byte limit and the line index range.
SignalPacket candidate(std::optional<platform::Uuid> epoch, std::size_t size, std::optional<std::int32_t> line) {
  SignalPacket p = packet("ice", epoch);
  p.candidate = std::string(size, 'c');
  p.candidate_mid = "0";
  p.candidate_line = line;
  return p;
}

// A host that approved a scripted viewer; with `acknowledged`, the viewer answered and the host
// made its media session and offer (no remote description yet). With `media_queue`, media
// sessions are made there.
struct HostBench : PeerBench {
  // Held by pointer because ScriptedEnd cannot be copied and its transport callbacks capture its
  // address, which must stay fixed.
  std::unique_ptr<ScriptedEnd> viewer_end;

  // Each pump lets the fake network deliver queued frames before the next step depends on them.
  // The viewer answers the host hello it received first, and the host approves. With
  // `acknowledged`, the viewer's sealed "acknowledged" in the new epoch makes the host create its
  // media session and offer.
  explicit HostBench(bool acknowledged, platform::Executor* media_queue = nullptr) : PeerBench(media_queue) {
    const auto invitation = hostReady();
    viewer_end = ScriptedEnd::viewerOverLan(*network, invitation);
    viewer_end->start();
    pump();
    viewer_end->sendHello("clientHello", viewer_end->answerHostHello(invitation));
    pump();
    host->acceptPeer();
    pump();
    if (acknowledged) {
      viewer_end->sendSealed(packet("acknowledged", host->session_epoch()));
      pump();
    }
  }
  // Dereferences without a check, so it relies on the host already holding a session epoch.
  platform::Uuid epoch() const { return *host->session_epoch(); }
  // The cast is only valid once a media session exists, which for the host means after
  // "acknowledged".
  FakeMediaSession& session() const { return static_cast<FakeMediaSession&>(*Access::peerConnection(*host)); }
  // Calls the handler directly, without the transport or sealing, and yields the kind of the
  // TransportError it throws, or nullopt if nothing is thrown.
  std::optional<Kind> handle(const SignalPacket& p) { return transportErrorOf([&] { Access::handleSignal(*host, p); }); }
};

// A viewer waiting for approval from a scripted host in the relay room.
struct ViewerBench : PeerBench {
  ScriptedEnd host_end;
  core::PairingInvitation invitation;

  // The invitation names host_end as the host, and both ends meet in its relay room, with the
  // viewer connecting with `false`. host_end keeps the channel from the viewer's client hello, the
  // first frame it received.
  ViewerBench() {
    invitation = host_end.invitationAsHost(loop.now());
    host_end.openRelay(*network, invitation, "host");
    host_end.start();
    viewer->connect(invitation, false);
    pump();
    host_end.sendHostHello();
    pump();
    host_end.acceptClientHello(0);
  }
  // Announces "network_v1", so the viewer answers with its features.
  void authorize(const platform::Uuid& epoch) {
    SignalPacket authorized = packet("authorized", epoch);
    authorized.features = std::vector<std::string>{"network_v1"};
    host_end.sendSealed(authorized);
    pump();
  }
  // The same direct call as HostBench::handle, on the viewer.
  std::optional<Kind> handle(const SignalPacket& p) { return transportErrorOf([&] { Access::handleSignal(*viewer, p); }); }
};

// Each side refuses the description kind that only it should send, with an authentication error,
// and starts applying nothing.
TEST(SealedSignalsTest, AnOfferAtTheHostOrAnAnswerAtTheViewerIsRefused) {
  HostBench h(true);
  EXPECT_EQ(h.handle(description("offer", h.epoch(), 200)), Kind::authentication);
  EXPECT_FALSE(Access::isSettingRemoteDescription(*h.host));

  ViewerBench v;
  const auto epoch = platform::Uuid::random();
  v.authorize(epoch);
  ASSERT_EQ(v.viewer_record.lastState(), "Approved; connecting encrypted media");
  EXPECT_EQ(v.handle(description("answer", epoch, 200)), Kind::authentication);
  EXPECT_FALSE(Access::isSettingRemoteDescription(*v.viewer));
}

// 131,072 bytes is the largest accepted description. An accepted one is still being applied until
// the pump, and a refused one never reaches the session.
TEST(SealedSignalsTest, DescriptionsUpTo131072BytesPass) {
  struct Row {
    std::size_t size;
    std::optional<Kind> expected;
  };
  for (const Row& row : std::vector<Row>{{131'072, std::nullopt}, {131'073, Kind::authentication}}) {
    SCOPED_TRACE(row.size);
    HostBench h(true);
    EXPECT_EQ(h.handle(description("answer", h.epoch(), row.size)), row.expected);
    EXPECT_EQ(Access::isSettingRemoteDescription(*h.host), !row.expected.has_value());
    h.pump();
    EXPECT_FALSE(Access::isSettingRemoteDescription(*h.host));
    EXPECT_EQ(h.session().remote.has_value(), !row.expected.has_value());
  }
}

TEST(SealedSignalsTest, ADescriptionNeedsItsFingerprintAndNoOtherOneInFlight) {
  HostBench h(true);
  SignalPacket bare = packet("answer", h.epoch());
  bare.sdp = "v=0\r\n";
  // A description with only "v=0" lacks the fingerprint and is refused.
  EXPECT_EQ(h.handle(bare), Kind::authentication);
  EXPECT_EQ(h.handle(packet("answer", h.epoch())), Kind::authentication);  // no sdp

  // Holding the session's remote descriptions keeps the first one in flight, so the second arrives
  // while it is still being applied.
  h.session().hold_remote_descriptions = true;
  EXPECT_EQ(h.handle(description("answer", h.epoch(), 300)), std::nullopt);
  EXPECT_EQ(h.handle(description("answer", h.epoch(), 300)), Kind::authentication);  // one at a time
  // After release and a pump, the first description is applied.
  h.session().releaseRemoteDescription();
  h.pump();
  // A second description once one is applied needs the connected state and a pending offer.
  EXPECT_EQ(h.handle(description("answer", h.epoch(), 300)), Kind::authentication);
}

TEST(SealedSignalsTest, RemoteCandidatesAreCheckedAndQueuedUntilTheDescriptionIsApplied) {
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::int32_t> line;
    std::optional<Kind> expected;
  };
  // Candidates may be up to 4,096 bytes with an m-line index from 0 to 15. An absent or negative
  // index is malformed.
  const std::vector<Row> rows = {
      {"4,096 bytes", 4'096, 0, std::nullopt},   {"4,097 bytes", 4'097, 0, Kind::malformed},
      {"line 15", 10, 15, std::nullopt},         {"line 16", 10, 16, Kind::malformed},
      {"line absent", 10, std::nullopt, Kind::malformed}, {"line -1", 10, -1, Kind::malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostBench h(true);
    EXPECT_EQ(h.handle(candidate(h.epoch(), row.size, row.line)), row.expected);
    // No answer has been applied yet, so an accepted candidate waits in the queue and a refused
    // one leaves it empty.
    EXPECT_EQ(Access::pendingIceCount(*h.host), row.expected ? 0u : 1u);
  }
}

TEST(SealedSignalsTest, AtMost128CandidatesWaitAndTheyAreAddedInOrderOnceTheAnswerIsApplied) {
  HostBench h(true);
  for (int i = 0; i < 128; ++i) {
    SignalPacket c = candidate(h.epoch(), 10, 0);
    c.candidate = "candidate " + std::to_string(i);
    ASSERT_EQ(h.handle(c), std::nullopt) << i;
  }
  // The 129th candidate overflows the 128-entry queue and is malformed, and none of the queued
  // ones has reached the session.
  EXPECT_EQ(h.handle(candidate(h.epoch(), 10, 0)), Kind::malformed);
  EXPECT_TRUE(h.session().added_candidates.empty());

  h.viewer_end->sendSealed(description("answer", h.epoch(), 300));
  h.pump();
  // Applying the answer drains the queue into the session in arrival order, from "candidate 0" to
  // "candidate 127".
  ASSERT_EQ(h.session().added_candidates.size(), 128u);
  EXPECT_EQ(h.session().added_candidates.front().sdp, "candidate 0");
  EXPECT_EQ(h.session().added_candidates.back().sdp, "candidate 127");
  EXPECT_EQ(Access::pendingIceCount(*h.host), 0u);
  // Once the description is in place, a candidate goes in at once.
  EXPECT_EQ(h.handle(candidate(h.epoch(), 10, 3)), std::nullopt);
  EXPECT_EQ(h.session().added_candidates.size(), 129u);
  EXPECT_EQ(h.session().added_candidates.back().sdp_mline_index, 3);
}

TEST(SealedSignalsTest, ASecondAcknowledgedIsRefused) {
  HostBench h(true);
  // The bench already sent one, and a repeat is refused without making a second media session.
  EXPECT_EQ(h.handle(packet("acknowledged", h.epoch())), Kind::authentication);
  EXPECT_EQ(h.media->sessions.size(), 1u);
}

// A foreign epoch is an authentication error for acknowledged, offer, answer and restart, but
// malformed for ice and network.
TEST(SealedSignalsTest, AnotherEpochIsRefusedWithTheKindsOwnError) {
  struct Row {
    SignalPacket packet;
    Kind expected;
  };
  const auto other = platform::Uuid::random();
  const std::vector<Row> rows = {
      {packet("acknowledged", other), Kind::authentication},
      {description("offer", other, 200), Kind::authentication},
      {description("answer", other, 200), Kind::authentication},
      {packet("restart", other), Kind::authentication},
      {candidate(other, 10, 0), Kind::malformed},
      {[&] {
         SignalPacket p = packet("network", other);
         p.network = goodReport();
         return p;
       }(),
       Kind::malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.packet.kind);
    // The "acknowledged" row uses a bench that has not acknowledged yet, so only the epoch is
    // wrong. markConnected keeps the state rules from refusing the others first.
    HostBench h(row.packet.kind != "acknowledged");
    Access::markConnected(*h.host);
    EXPECT_EQ(h.handle(row.packet), row.expected);
  }
}

TEST(SealedSignalsTest, AuthorizedIsTakenOnceByAVerifiedViewerWithALiveInvitation) {
  HostBench h(false);
  // The host never takes "authorized", whatever its epoch.
  EXPECT_EQ(h.handle(packet("authorized", platform::Uuid::random())), Kind::authentication);

  ViewerBench v;
  EXPECT_EQ(v.handle(packet("authorized", std::nullopt)), Kind::authentication);
  // Arming a 300-second timeout keeps the connection timeout from firing during the 120-second
  // advance. That leaves the invitation's 120-second lifetime from invitationAsHost as the cause
  // of the failure.
  Access::armConnectionTimeout(*v.viewer, 300);
  v.loop.advance(120);  // the invitation expired
  std::optional<core::PairingError::Case> error;
  // Expiry surfaces as a PairingError rather than a TransportError, so it is caught here instead
  // of through handle.
  try {
    Access::handleSignal(*v.viewer, packet("authorized", platform::Uuid::random()));
  } catch (const core::PairingError& e) {
    error = e.kind();
  }
  EXPECT_EQ(error, core::PairingError::expiredInvitation);
  EXPECT_FALSE(Access::isAccepted(*v.viewer));

  ViewerBench w;
  const auto epoch = platform::Uuid::random();
  w.authorize(epoch);
  EXPECT_EQ(w.viewer->session_epoch(), epoch);
  EXPECT_EQ(Access::sessionToken(*w.viewer), core::invitationTokenBytes(w.invitation.token));
  EXPECT_EQ(w.handle(packet("authorized", epoch)), Kind::authentication);
  // The viewer made its media session and answered "acknowledged" with its features.
  const auto answers = w.host_end.openFrom(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, "acknowledged");
  EXPECT_EQ(answers[0].epoch, epoch);
  EXPECT_EQ(answers[0].features, std::vector<std::string>{"network_v1"});
  EXPECT_EQ(w.media->sessions.size(), 1u);
}

TEST(SealedSignalsTest, AnUnknownKindIsMalformedAndRejectedEndsEitherRole) {
  HostBench h(false);
  // An unknown kind is malformed, while "rejected" with no epoch ends the host session with the
  // same line the viewer shows.
  EXPECT_EQ(h.handle(packet("welcome", h.epoch())), Kind::malformed);
  h.viewer_end->sendSealed(packet("rejected", std::nullopt));
  h.pump();
  EXPECT_EQ(h.host_record.lastState(), "Pairing declined by host");

  ViewerBench v;
  v.host_end.sendSealed(packet("rejected", std::nullopt));
  v.pump();
  EXPECT_EQ(v.viewer_record.lastState(), "Pairing declined by host");
  // The disconnect event comes just before the final state line.
  EXPECT_EQ(v.viewer_record.events.end()[-2], "disconnect");
}

TEST(SealedSignalsTest, ARefusedSignalEndsTheSessionWithTheAuthenticationLine) {
  HostBench h(true);
  // The offer goes through the transport rather than handle, so the refusal ends the session
  // instead of just throwing.
  h.viewer_end->sendSealed(description("offer", h.epoch(), 200));
  h.pump();
  EXPECT_EQ(h.host_record.lastState(), "Pairing or signaling authentication failed");
}

TEST(SealedSignalsTest, RestartsAreSpacedByMoreThanOneSecondOfUptime) {
  HostBench h(true);
  h.viewer_end->sendSealed(description("answer", h.epoch(), 300));
  h.pump();
  // Restarts are only taken by a connected host, and the answer must be applied first.
  Access::markConnected(*h.host);
  EXPECT_EQ(h.handle(packet("restart", h.epoch())), std::nullopt);
  // A restart at the same instant as the previous one is ignored without error. offers_made counts
  // the first offer plus each restart.
  EXPECT_EQ(h.handle(packet("restart", h.epoch())), std::nullopt);
  h.pump();
  EXPECT_EQ(h.session().ice_restarts, 1);
  EXPECT_EQ(h.session().offers_made, 2);
  EXPECT_EQ(h.session().configuration.ice_servers, std::vector<signalling::IceServer>{});  // local: none to apply
  h.loop.advance(1.0);
  EXPECT_EQ(h.handle(packet("restart", h.epoch())), std::nullopt);
  // At exactly 1.0 s the restart is ignored; at 1.01 s it goes ahead, since the gap must be
  // strictly more than a second.
  EXPECT_EQ(h.session().ice_restarts, 1);  // exactly 1.0 s is not enough
  h.loop.advance(0.01);
  EXPECT_EQ(h.handle(packet("restart", h.epoch())), std::nullopt);
  EXPECT_EQ(h.session().ice_restarts, 2);
  EXPECT_EQ(h.session().offers_made, 3);
  // Only a connected host restarts.
  HostBench waiting(true);
  // A host that has not connected refuses a restart as an authentication error.
  EXPECT_EQ(waiting.handle(packet("restart", waiting.epoch())), Kind::authentication);
}

TEST(SealedSignalsTest, AuthenticatedIsReportedOnceAcrossRenegotiation) {
  PeerBench b;
  b.approvedOverLan();
  ASSERT_EQ(b.host_record.authenticated.size(), 1u);
  Access::markConnected(*b.host);
  Access::markConnected(*b.viewer);
  // Renegotiation applies a second remote description but reports authentication no more than once
  // on either side.
  Access::handleSignal(*b.host, packet("restart", b.host->session_epoch()));
  b.pump();
  EXPECT_EQ(static_cast<FakeMediaSession&>(*Access::peerConnection(*b.host)).remote_descriptions_set.size(), 2u);
  EXPECT_EQ(b.host_record.authenticated.size(), 1u);
  EXPECT_EQ(b.viewer_record.authenticated.size(), 1u);
}

TEST(SealedSignalsTest, SendingNeedsATransportOrAnOpenChannelToAReroutingPeer) {
  HostBench h(true);
  // With signalling dropped and no re-route, a send finds no path and fails as unavailable.
  Access::dropSignaling(*h.host);
  const SignalPacket network = [&] {
    SignalPacket p = packet("network", h.epoch());
    p.network = goodReport();
    return p;
  }();
  EXPECT_EQ(transportErrorOf([&] { Access::sendSignal(*h.host, network); }), Kind::unavailable);

  // A re-routing peer with an open data channel sends the signal as a "signal" control packet
  // carrying the epoch and the unsealed packet.
  Access::markConnected(*h.host, /*reroute=*/true);
  h.session().data_channel->state = DataChannelState::open;
  EXPECT_EQ(transportErrorOf([&] { Access::sendSignal(*h.host, network); }), std::nullopt);
  ASSERT_EQ(h.session().data_channel->sent.size(), 1u);
  const auto control = signalling::decodeControlPacket(h.session().data_channel->sent[0]);
  EXPECT_EQ(control.kind, "signal");
  EXPECT_EQ(control.epoch, h.epoch());
  EXPECT_EQ(control.signal, network);
}

TEST(SealedSignalsTest, NetworkReportsAreExchangedOnceEachWay) {
  PeerBench b;
  const auto invitation = b.hostReady();
  b.viewer->connect(invitation, std::nullopt);
  // Completing the viewer's pending network check before approval lets its report travel with
  // "acknowledged".
  b.viewer_checks.back()(goodReport("iPhone"));
  b.pump();
  b.host->acceptPeer();
  b.pump();
  // The viewer's report came with "acknowledged"; the host has none to send yet.
  EXPECT_EQ(b.host->remote_network(), goodReport("iPhone"));
  ASSERT_EQ(b.host_record.diagnoses.size(), 1u);
  EXPECT_EQ(b.host_record.diagnoses[0].remote, goodReport("iPhone"));
  EXPECT_TRUE(Access::peerSupportsNetwork(*b.host));
  EXPECT_FALSE(Access::didSendNetwork(*b.host));
  EXPECT_FALSE(b.viewer->remote_network());

  // The host's check completes after the viewer announced the exchange, so the report goes out at
  // once.
  b.host_checks.back()(goodReport());
  b.pump();
  EXPECT_TRUE(Access::didSendNetwork(*b.host));
  EXPECT_EQ(b.viewer->remote_network(), goodReport());
  EXPECT_EQ(b.viewer->network_diagnosis().remote, goodReport());
  EXPECT_FALSE(b.viewer->network_diagnosis().is_host);

  // A newer check on the host is kept but not sent again.
  const std::size_t sent = b.network->locals("host").at(0)->sent().size();
  // The newer check replaces the host's local report, but nothing more is sent, since each way
  // sends once.
  b.host->checkNetwork();
  b.host_checks.back()(blockedReport("Mac"));
  EXPECT_EQ(b.network->locals("host").at(0)->sent().size(), sent);
  EXPECT_EQ(b.host->local_network(), blockedReport("Mac"));
}

// A sealed packet that the transport refuses never reached the other end, which still expects
// its sequence number next. Consuming it anyway would make the next packet look replayed or
// forged to the other end, ending the session with a false authentication failure.
TEST(SealedSignalsTest, ARefusedSealedSendKeepsItsSequenceNumberForTheNextPacket) {
  HostBench h(false);
  // The host keeps this report until the viewer's "acknowledged" announces the exchange.
  h.host_checks.back()(goodReport());  // kept; the viewer has not announced the exchange yet
  // Read after "authorized" went out, so the only sealed packet that should consume a number from
  // here on is the offer.
  const auto before = Access::secureChannel(*h.host)->send_sequence;

  // The viewer's "acknowledged" announces the exchange and brings its report, so the host
  // answers with its own at once; the transport is congested and refuses that one.
  h.network->locals("host").at(0)->refuse_sends = 1;
  SignalPacket ack = packet("acknowledged", h.epoch());
  ack.features = std::vector<std::string>{"network_v1"};
  ack.network = goodReport("iPhone");
  h.viewer_end->sendSealed(ack);
  h.pump();
  EXPECT_FALSE(Access::didSendNetwork(*h.host));

  // The offer, sealed after the refusal, carries the number the viewer expects and opens.
  const auto packets = h.viewer_end->openFrom(1);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].kind, "authorized");
  EXPECT_EQ(packets[1].kind, "offer");
  // The refused report left its number unused, so only the offer advanced the sequence.
  EXPECT_EQ(Access::secureChannel(*h.host)->send_sequence, before + 1);
  EXPECT_EQ(h.host_record.lastState(), "Peer approved; establishing encrypted media");
}

TEST(SealedSignalsTest, AuthorizeThatCannotBeSentEndsTheSession) {
  PeerBench b;
  b.pairedOverLan();
  // Refusing the first send makes the "authorized" packet fail, and the host ends the session.
  b.network->locals("host").at(0)->refuse_sends = 1;
  b.host->acceptPeer();
  EXPECT_EQ(b.host_record.lastState(), "Could not authorize peer");
  EXPECT_EQ(b.host_record.events.end()[-2], "disconnect");
}

TEST(SealedSignalsTest, MediaFailuresEndTheSessionWithTheirOwnLines) {
  struct Row {
    const char* name;
    std::function<void(FakeMediaSession&)> prepare;
    bool host_side;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"remote description refused", [](FakeMediaSession& s) { s.remote_description_error = "bad"; }, false,
       "Media description rejected"},
      {"local description refused", [](FakeMediaSession& s) { s.local_description_error = "bad"; }, true,
       "Could not set media description"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    // Applies the fault only to the media session of the side named in the row, told apart by
    // is_host.
    b.media->prepare = [&](FakeMediaSession& s) {
      if (s.configuration.is_host == row.host_side) row.prepare(s);
    };
    b.pairedOverLan();
    b.host->acceptPeer();
    b.pump();
    EXPECT_EQ((row.host_side ? b.host_record : b.viewer_record).lastState(), row.line);
  }
}

TEST(SealedSignalsTest, AMediaSessionThatCannotBeMadeEndsTheSession) {
  PeerBench b;
  // The viewer makes its media session on "authorized", so it is the first to fail.
  b.media->refuse_sessions = true;
  b.pairedOverLan();
  b.host->acceptPeer();
  b.pump();
  // The viewer fails first, at "authorized".
  EXPECT_EQ(b.viewer_record.lastState(), "Pairing or signaling authentication failed");
}

// Making a media session sets a pipeline going, which the main loop does not wait for: it is
// made on the media queue, and the signals that arrive meanwhile are handled once it is in
// place, in their order.
TEST(SealedSignalsTest, TheMediaSessionIsMadeOnTheMediaQueueWhileSignalsWaitInOrder) {
  // Tasks posted to this executor run only when runUntilIdle is called, so the test chooses when
  // the media session gets made.
  test_support::ManualExecutor queue;
  HostBench h(false, &queue);
  h.viewer_end->sendSealed(packet("acknowledged", h.epoch()));
  SignalPacket first = candidate(h.epoch(), 10, 0);
  first.candidate = "candidate 0";
  SignalPacket second = candidate(h.epoch(), 10, 0);
  second.candidate = "candidate 1";
  h.viewer_end->sendSealed(first);
  h.viewer_end->sendSealed(second);
  h.pump();
  // One task is queued for the media session. The two candidates are not in the ICE queue yet;
  // they wait behind it with the other signals.
  EXPECT_EQ(queue.ready(), 1u);
  EXPECT_TRUE(h.media->sessions.empty());
  EXPECT_EQ(Access::peerConnection(*h.host), nullptr);
  EXPECT_EQ(Access::pendingIceCount(*h.host), 0u);

  queue.runUntilIdle();
  h.pump();
  ASSERT_EQ(h.media->sessions.size(), 1u);
  EXPECT_EQ(Access::peerConnection(*h.host), h.media->sessions[0]);
  EXPECT_EQ(h.session().offers_made, 1);
  // Once the session exists, the waiting signals run in order: the offer is made and both
  // candidates join the ICE queue until the answer.
  EXPECT_EQ(Access::pendingIceCount(*h.host), 2u);
  h.viewer_end->sendSealed(description("answer", h.epoch(), 300));
  h.pump();
  ASSERT_EQ(h.session().added_candidates.size(), 2u);
  EXPECT_EQ(h.session().added_candidates[0].sdp, "candidate 0");
  EXPECT_EQ(h.session().added_candidates[1].sdp, "candidate 1");
}

// A session that ends while its media session is being made leaves it unused and closed.
TEST(SealedSignalsTest, AMediaSessionMadeForAnEndedSessionIsClosed) {
  test_support::ManualExecutor queue;
  HostBench h(false, &queue);
  h.viewer_end->sendSealed(packet("acknowledged", h.epoch()));
  h.pump();
  // The session ends while creation is still queued.
  h.host->disconnect();
  queue.runUntilIdle();
  h.pump();
  ASSERT_EQ(h.media->sessions.size(), 1u);
  // The session made afterwards is closed and never installed as the host's peer connection.
  EXPECT_TRUE(h.media->sessions[0]->is_closed);
  EXPECT_EQ(Access::peerConnection(*h.host), nullptr);
}

TEST(SealedSignalsTest, LocalCandidatesGoOutSealedOnlyAfterApproval) {
  HostBench h(true);
  // The local candidate goes to the viewer sealed, with text, mid and line copied unchanged.
  h.session().observer.on_ice_candidate(IceCandidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
  h.pump();
  const auto packets = h.viewer_end->openFrom(1);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back().kind, "ice");
  EXPECT_EQ(packets.back().candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(packets.back().candidate_mid, "0");
  EXPECT_EQ(packets.back().candidate_line, 0);

  // A report of a session that is no longer current is dropped.
  const auto observer = h.session().observer;
  h.host->disconnect();
  const auto sent = h.network->locals("host").at(0)->sent().size();
  observer.on_ice_candidate(IceCandidate{"candidate:2", "0", 0});
  h.pump();
  // A report from a session that is no longer current sends nothing over the transport.
  EXPECT_EQ(h.network->locals("host").at(0)->sent().size(), sent);
}

}  // namespace
}  // namespace kv::peer
