/*
 * Exercises one end's offer/answer and ICE candidate exchange over a fake media session, with
 * every hook recorded instead of acted on. Completions come back through the post hook onto a
 * manual run loop, so a test sees sends, settings and failures only after runPending. Each packet
 * carries the bench's epoch. An incoming description or candidate that breaks a rule on kind,
 * epoch, fingerprint, size, line index or pending count is refused by a thrown TransportError. A
 * failure after work has begun goes to the fail hook with a status line instead.
 */
#include "transport/peer/media_negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_run_loop.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/status_lines.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;

// A minimal description that carries a fingerprint line; a description without one is refused.
const std::string kSdp = "v=0\r\na=fingerprint:sha-256 12:34\r\n";

// One end's negotiation over a fake media session, with what it sends and reports recorded.
struct NegotiationBench {
  // The negotiation is declared last, so the loop, epoch and media it is attached to here, and the
  // fields its hooks write, already exist when it is built.
  explicit NegotiationBench(bool is_host) : negotiation(is_host, hooks()) {
    negotiation.attach(media, epoch);
  }

  // Each hook records what it got. A send throws TransportError::unavailable while refuse_sends is
  // set, which plays a signalling link that cannot send.
  MediaNegotiation::Hooks hooks() {
    MediaNegotiation::Hooks h;
    h.post = [this](std::function<void()> work) { loop.post(std::move(work)); };
    h.send = [this](const SignalPacket& packet) {
      if (refuse_sends) throw TransportError::unavailable();
      sent.push_back(packet);
    };
    h.fail = [this](std::string_view line) { failures.emplace_back(line); };
    h.local_sent = [this](SessionDescriptionType) { ++local_sent; };
    h.remote_set = [this] { ++remote_set; };
    return h;
  }

  // Defaults to kSdp and always uses the bench's epoch, so a test changes only the field it means
  // to break.
  SignalPacket description(const char* kind, std::string sdp = kSdp) const {
    SignalPacket packet;
    packet.kind = kind;
    packet.epoch = epoch;
    packet.sdp = std::move(sdp);
    return packet;
  }
  // The line index is a parameter so that tests can pass values just outside the allowed range,
  // such as max_candidate_line + 1 or -1.
  SignalPacket candidate(std::int32_t line = 0) const {
    SignalPacket packet;
    packet.kind = SignalPacket::kind_ice;
    packet.epoch = epoch;
    packet.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
    packet.candidate_mid = "0";
    packet.candidate_line = line;
    return packet;
  }

  // Nothing posted here runs until runPending is called.
  platform::ManualRunLoop loop;
  platform::Uuid epoch = platform::Uuid::random();
  std::shared_ptr<FakeMediaSession> media = std::make_shared<FakeMediaSession>(MediaConfiguration{}, 0);
  bool refuse_sends = false;
  std::vector<SignalPacket> sent;
  std::vector<std::string> failures;
  int local_sent = 0;
  int remote_set = 0;
  MediaNegotiation negotiation;
};

TEST(MediaNegotiationTest, TheHostsOfferIsSetThenSentWithTheEpoch) {
  NegotiationBench host(true);
  host.negotiation.makeDescription(/*offer=*/true);
  // The local description is set asynchronously, and the send happens only in its posted
  // completion.
  EXPECT_TRUE(host.sent.empty());  // completions come back through the loop
  host.loop.runPending();
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].kind, SignalPacket::kind_offer);
  EXPECT_EQ(host.sent[0].epoch, host.epoch);
  EXPECT_EQ(host.sent[0].sdp, host.media->local->sdp);
  EXPECT_EQ(host.local_sent, 1);
}

TEST(MediaNegotiationTest, TheViewerAnswersAnOfferAndCandidatesWaitForIt) {
  NegotiationBench viewer(false);
  // Keeps the remote description pending, so the candidate that follows has to be queued.
  viewer.media->hold_remote_descriptions = true;
  viewer.negotiation.receiveDescription(viewer.description(SignalPacket::kind_offer), /*is_connected=*/false);
  viewer.negotiation.receiveCandidate(viewer.candidate());
  EXPECT_TRUE(viewer.negotiation.isSettingRemoteDescription());
  EXPECT_EQ(viewer.negotiation.pendingCandidateCount(), 1u);
  // A second description while one is being set is refused.
  EXPECT_THROW(viewer.negotiation.receiveDescription(viewer.description(SignalPacket::kind_offer), false),
               TransportError);

  viewer.media->releaseRemoteDescription();
  viewer.loop.runPending();
  EXPECT_EQ(viewer.media->added_candidates.size(), 1u);
  EXPECT_EQ(viewer.negotiation.pendingCandidateCount(), 0u);
  EXPECT_EQ(viewer.remote_set, 1);
  ASSERT_EQ(viewer.sent.size(), 1u);
  EXPECT_EQ(viewer.sent[0].kind, SignalPacket::kind_answer);
  EXPECT_TRUE(viewer.negotiation.fingerprintsExchanged());
}

TEST(MediaNegotiationTest, DescriptionsAndCandidatesOutsideTheRulesAreRefused) {
  NegotiationBench viewer(false);
  auto other_epoch = viewer.description(SignalPacket::kind_offer);
  other_epoch.epoch = platform::Uuid::random();
  const std::vector<SignalPacket> refused = {
      viewer.description(SignalPacket::kind_answer),  // the viewer answers, it takes no answer
      viewer.description(SignalPacket::kind_offer, "v=0\r\n"),  // no fingerprint
      viewer.description(SignalPacket::kind_offer, kSdp + std::string(MediaNegotiation::max_description_bytes, 'x')),
      other_epoch,
  };
  for (const SignalPacket& packet : refused) {
    EXPECT_THROW(viewer.negotiation.receiveDescription(packet, false), TransportError) << packet.kind;
  }
  EXPECT_THROW(viewer.negotiation.receiveCandidate(viewer.candidate(MediaNegotiation::max_candidate_line + 1)),
               TransportError);
  EXPECT_THROW(viewer.negotiation.receiveCandidate(viewer.candidate(-1)), TransportError);
  // No remote description is set, so these candidates queue up to the limit, and one more is
  // refused.
  for (std::size_t i = 0; i < MediaNegotiation::max_pending_candidates; ++i) {
    viewer.negotiation.receiveCandidate(viewer.candidate());
  }
  EXPECT_THROW(viewer.negotiation.receiveCandidate(viewer.candidate()), TransportError);
  // A refusal throws before anything reaches the media session or the fail hook.
  EXPECT_TRUE(viewer.media->remote_descriptions_set.empty());
  EXPECT_TRUE(viewer.failures.empty());
}

// Once one offer is taken, another is refused until the caller says the control link is up; then
// it is set as a second remote description.
TEST(MediaNegotiationTest, ALaterOfferIsTakenOnlyOnceConnected) {
  NegotiationBench viewer(false);
  viewer.negotiation.receiveDescription(viewer.description(SignalPacket::kind_offer), false);
  viewer.loop.runPending();
  EXPECT_THROW(viewer.negotiation.receiveDescription(viewer.description(SignalPacket::kind_offer), false),
               TransportError);
  viewer.negotiation.receiveDescription(viewer.description(SignalPacket::kind_offer), /*is_connected=*/true);
  viewer.loop.runPending();
  EXPECT_EQ(viewer.media->remote_descriptions_set.size(), 2u);
}

TEST(MediaNegotiationTest, FailuresEndTheSessionWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(NegotiationBench&)> arrange;
    std::function<void(NegotiationBench&)> act;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {"local description not set", [](NegotiationBench& b) { b.media->local_description_error = "no"; },
       [](NegotiationBench& b) { b.negotiation.makeDescription(true); }, status::description_not_set},
      {"local description not sent", [](NegotiationBench& b) { b.refuse_sends = true; },
       [](NegotiationBench& b) { b.negotiation.makeDescription(true); }, status::description_not_sent},
      {"remote description rejected", [](NegotiationBench& b) { b.media->remote_description_error = "no"; },
       [](NegotiationBench& b) { b.negotiation.receiveDescription(b.description(SignalPacket::kind_answer), false); },
       status::description_rejected},
      {"candidate not sent", [](NegotiationBench& b) { b.refuse_sends = true; },
       [](NegotiationBench& b) { b.negotiation.sendCandidate(IceCandidate{"candidate:1", "0", 0}, false); },
       status::route_not_signalled},
  };
  // Each case gets a fresh host, so only its own failure is recorded, exactly once, and no local
  // description is ever counted as sent.
  for (const Case& c : cases) {
    NegotiationBench host(true);
    c.arrange(host);
    c.act(host);
    host.loop.runPending();
    EXPECT_EQ(host.failures, std::vector<std::string>{std::string(c.line)}) << c.name;
    EXPECT_EQ(host.local_sent, 0) << c.name;
  }
  // Connected, a candidate that cannot go is only dropped.
  NegotiationBench host(true);
  host.refuse_sends = true;
  host.negotiation.sendCandidate(IceCandidate{"candidate:1", "0", 0}, /*is_connected=*/true);
  EXPECT_TRUE(host.failures.empty());
}

// The first call restarts ICE and swaps in the given servers. A call 0.5 later is too soon, and
// one 1.6 after the first restarts at once without waiting for the loop. A viewer never restarts.
TEST(MediaNegotiationTest, TheHostRestartsIceAtMostOncePerSpacingAndOffersAgain) {
  NegotiationBench host(true);
  const std::vector<signalling::IceServer> servers = {signalling::IceServer{{"turn:127.0.0.1"}, "u", "p"}};
  host.negotiation.restartIceIfDue(10.0, servers);
  host.negotiation.restartIceIfDue(10.5, {});
  host.loop.runPending();
  EXPECT_EQ(host.media->ice_restarts, 1);
  EXPECT_EQ(host.media->configuration.ice_servers, servers);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].kind, SignalPacket::kind_offer);
  host.negotiation.restartIceIfDue(11.6, {});
  EXPECT_EQ(host.media->ice_restarts, 2);

  NegotiationBench viewer(false);
  viewer.negotiation.restartIceIfDue(10.0, {});
  EXPECT_EQ(viewer.media->ice_restarts, 0);
}

}  // namespace
}  // namespace kv::peer
