// The peer with the real media engine: a host and a viewer in one process pair over the local
// network and through a relay room on the stand-in, and their offer, answer and candidates
// (sealed signals) set up a GStreamer connection on loopback that carries the control channel
// and the screen video. Timers stay on the manual loop.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "testing/standin_fixture.h"
#include "testing/wait_until.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/peer/media/tests/media_pair.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/peer/statistics_summary.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;

class PeerMediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    standin_ = test_support::StandinFixture::shared();
    QtSignallingNetwork::Options options;
    options.listen_address = "127.0.0.1";
    options.relay = {standin_.signaling_base_url, standin_.ca_file};
    network_ = std::make_shared<QtSignallingNetwork>(options);
    host = WebRTCPeer::create(true, services(host_store_, "Media Host"));
    viewer = WebRTCPeer::create(false, services(viewer_store_, "Media Viewer"));
    host_record.attach(*host);
    viewer_record.attach(*viewer);
  }

  void TearDown() override {
    if (host) host->disconnect();
    if (viewer) viewer->disconnect();
  }

  PeerServices services(platform::FakeSecretStore& store, std::string name) {
    PeerServices s;
    s.run_loop = &loop;
    s.secret_store = &store;
    s.network = network_;
    s.media = media_;
    s.local_ipv4_address = [] { return std::string("127.0.0.1"); };
    s.device_name = [name] { return name; };
    s.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    return s;
  }

  bool spinUntil(const std::function<bool()>& done) {
    return test_support::spinUntil([&] {
      loop.runPending();
      return done();
    });
  }

  // Pairs the two over the local network (false) or the relay (true) and approves the viewer.
  void pairAndApprove(bool through_relay) {
    host->startHosting();
    ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Ready to pair"; }));
    viewer->connect(*host->pairing_invitation(), through_relay ? std::optional<bool>(false) : std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
    host->setProfile(core::StreamProfile{640, 360, 60, "h264", 8'000'000});
    host->acceptPeer();
  }

  // Pairs over the local network and waits until media and the control channel are up.
  void connectMedia() {
    pairAndApprove(false);
    ASSERT_TRUE(spinUntil([&] { return host_record.authenticated.size() == 1 && viewer_record.authenticated.size() == 1; }));
    host_media = Access::peerConnection(*host);
    viewer_media = Access::peerConnection(*viewer);
    ASSERT_TRUE(host_media && viewer_media);
    ASSERT_TRUE(spinUntil([&] { return iceUp(host_media) && iceUp(viewer_media); }));
    channel = Access::controlChannel(*host);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(spinUntil([&] { return channel->readyState() == DataChannelState::open; }));
  }

  static bool iceUp(const std::shared_ptr<MediaSession>& media) {
    const auto state = media->iceConnectionState();
    return state == IceConnectionState::connected || state == IceConnectionState::completed;
  }

  // The raw report of the host's media session (the summary has no target bitrate).
  std::optional<double> hostTargetBitrate() {
    std::optional<StatisticsReport> report;
    host_media->readStatistics([&](StatisticsReport r) { loop.post([&, r] { report = r; }); });
    if (!spinUntil([&] { return report.has_value(); })) return std::nullopt;
    for (const auto& [id, entry] : *report) {
      const auto it = entry.values.find("targetBitrate");
      if (entry.type == "outbound-rtp" && it != entry.values.end()) return std::get<double>(it->second);
    }
    return std::nullopt;
  }

  GstMediaSession& hostGst() { return dynamic_cast<GstMediaSession&>(*host_media); }

  std::shared_ptr<MediaSession> host_media;
  std::shared_ptr<MediaSession> viewer_media;
  std::shared_ptr<MediaDataChannel> channel;

  platform::ManualRunLoop loop;
  test_support::StandinFixture standin_;
  platform::FakeSecretStore host_store_;
  platform::FakeSecretStore viewer_store_;
  std::shared_ptr<QtSignallingNetwork> network_;
  std::shared_ptr<GstMediaEngine> media_ = std::make_shared<GstMediaEngine>(GstMediaOptions{{"127.0.0.1"}, true});
  std::shared_ptr<WebRTCPeer> host;
  std::shared_ptr<WebRTCPeer> viewer;
  PeerRecord host_record;
  PeerRecord viewer_record;
};

class PeerMediaEndToEndTest : public PeerMediaFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerMediaEndToEndTest, SealedNegotiationConnectsRealMediaAndCarriesVideo) {
  const bool through_relay = GetParam();
  pairAndApprove(through_relay);
  // Both descriptions carry the DTLS fingerprint: the session is authenticated once, each side.
  ASSERT_TRUE(spinUntil([&] { return host_record.authenticated.size() == 1 && viewer_record.authenticated.size() == 1; }));
  EXPECT_EQ(host_record.authenticated.at(0), viewer_record.authenticated.at(0));

  host_media = Access::peerConnection(*host);
  viewer_media = Access::peerConnection(*viewer);
  ASSERT_TRUE(host_media && viewer_media);
  const auto offer = host_media->localDescription();
  ASSERT_TRUE(offer);
  EXPECT_EQ(firstVideoPayloadType(offer->sdp), std::optional<int>(96));
  EXPECT_TRUE(hasSha256Fingerprint(offer->sdp));

  // Candidates went out as sealed "ice" signals and ICE came up on loopback.
  ASSERT_TRUE(spinUntil([&] { return iceUp(host_media) && iceUp(viewer_media); }));
  channel = Access::controlChannel(*host);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(spinUntil([&] { return channel->readyState() == DataChannelState::open; }));
  EXPECT_EQ(channel->label(), "kestrelvane-control-v1");

  // The readiness exchange marks both ends connected with the line of their signalling path,
  // and the viewer's profile announced what it handles.
  ASSERT_TRUE(spinUntil([&] { return host->is_connected() && viewer->is_connected() && host->viewer_supports_cursor(); }));
  const char* connected = through_relay ? "Connected securely over the internet" : "Connected securely on local network";
  EXPECT_NE(std::find(host_record.states.begin(), host_record.states.end(), connected), host_record.states.end());
  EXPECT_NE(std::find(viewer_record.states.begin(), viewer_record.states.end(), connected), viewer_record.states.end());
  EXPECT_TRUE(host->viewer_supports_display_control());
  EXPECT_TRUE(host->peer_supports_reroute());

  // Frames pushed through the peer are encoded under the host's profile and decoded.
  EXPECT_EQ(dynamic_cast<GstMediaSession&>(*host_media).encoderBitrateKbps(), 8'000u);
  std::vector<DecodedFrame> decoded;
  viewer->on_frame = [&](const DecodedFrame& frame) { decoded.push_back(frame); };
  std::optional<std::map<std::string, double>> summary;
  int index = 0;
  ASSERT_TRUE(spinUntil([&] {
    host->pushFrame(media_testing::patternFrame(640, 360, index), static_cast<std::int64_t>(index) * 16'666'667);
    ++index;
    if (index % 10 == 0) {
      viewer_media->readStatistics([&](StatisticsReport report) {
        loop.post([&, report] { summary = summarizeStatistics(report); });
      });
    }
    test_support::spinBriefly(2);
    return summary && summary->count("inbound_frames") != 0 && summary->at("inbound_frames") >= 10;
  }));
  EXPECT_EQ(summary->at("inbound_width"), 640);
  EXPECT_EQ(summary->at("inbound_height"), 360);
  // The decoded frames reach the viewer's owner through the frame relay, with the pattern's
  // size and the luma of one of the pushed frames in the probe block.
  ASSERT_TRUE(spinUntil([&] { return !decoded.empty(); }));
  const platform::PixelBuffer& picture = *decoded.back().buffer;
  EXPECT_EQ(picture.width(), 640);
  EXPECT_EQ(picture.height(), 360);
  const int probe = media_testing::lumaAt(picture, 32, 32);
  EXPECT_NEAR(media_testing::lumaAt(picture, 320, 300), 200, 6);
  bool matches_a_pushed_frame = false;
  for (int i = 0; i < 26; ++i) matches_a_pushed_frame |= std::abs(probe - (16 + 8 * i)) <= 3;
  EXPECT_TRUE(matches_a_pushed_frame) << probe;

  // Input with a rising sequence reaches the host's owner over the control channel.
  std::vector<std::uint64_t> inputs;
  host->on_input = [&](const core::InputEvent& event) { inputs.push_back(event.sequence); };
  for (std::uint64_t sequence : {1, 2, 2, 3}) {
    core::InputEvent event;
    event.session_epoch = *viewer->session_epoch();
    event.sequence = sequence;
    event.kind = core::InputKind::pointer;
    event.position = core::DesktopPoint{0.25, 0.75};
    viewer->sendInput(event);
  }
  ASSERT_TRUE(spinUntil([&] { return inputs.size() == 3; }));
  EXPECT_EQ(inputs, (std::vector<std::uint64_t>{1, 2, 3}));

  // The host's statistics through the peer: the real counters, a route.
  std::optional<std::map<std::string, double>> host_summary;
  host->readStatistics([&](std::map<std::string, double> s) { host_summary = s; });
  ASSERT_TRUE(spinUntil([&] { return host_summary.has_value(); }));
  EXPECT_GT(host_summary->at("outbound_bytes"), 0);
  EXPECT_EQ(host_summary->at("outbound_width"), 640);
  EXPECT_EQ(host_summary->count("route_kind"), 1u);

  // Teardown closes the media; nothing of it reaches the peers afterwards.
  host->disconnect();
  EXPECT_EQ(host_media->iceConnectionState(), IceConnectionState::closed);
  const auto host_events = host_record.events.size();
  for (int i = 0; i < 10; ++i) test_support::spinBriefly(5), loop.runPending();
  EXPECT_EQ(host_record.events.size(), host_events);
}

using PeerMediaTest = PeerMediaFixture;

TEST_F(PeerMediaTest, ProfileAndRouteReachTheEncoder) {
  connectMedia();
  // The sender reports statistics once it has sent something.
  int index = 0;
  ASSERT_TRUE(spinUntil([&] {
    host->pushFrame(media_testing::patternFrame(640, 360, index), static_cast<std::int64_t>(index) * 16'666'667);
    ++index;
    test_support::spinBriefly(2);
    return index % 10 == 0 && hostTargetBitrate().has_value();
  }));
  // A 50 Mbit/s profile on the local network: the estimate starts at 25 and the encoder follows
  // it; the route leaving the local network caps both at 20, and its return starts over at 25.
  host->setProfile(core::StreamProfile{640, 360, 60, "H264", 50'000'000});
  EXPECT_EQ(hostGst().bandwidthEstimate(), 25'000'000);
  EXPECT_EQ(hostGst().encoderBitrateKbps(), 25'000u);
  EXPECT_EQ(hostTargetBitrate(), std::optional<double>(25'000'000));
  host->setRoute(signalling::NetworkRoute::internet);
  EXPECT_EQ(hostGst().encoderBitrateKbps(), 20'000u);
  EXPECT_EQ(hostTargetBitrate(), std::optional<double>(20'000'000));
  host->setRoute(signalling::NetworkRoute::local);
  EXPECT_EQ(hostGst().encoderBitrateKbps(), 25'000u);
  // A lower frame rate paces the pushed frames.
  host->pushFrame(media_testing::patternFrame(640, 360, 0), 0);
  host->setProfile(core::StreamProfile{640, 360, 30, "H264", 12'000'000});
  EXPECT_EQ(hostGst().pacedFrameRate(), 30);
  EXPECT_EQ(hostGst().encoderBitrateKbps(), 12'000u);
}

// A viewer that quits (its teardown) is seen by the host as a closed control connection at
// once, not as a viewer that stopped answering.
TEST_F(PeerMediaTest, AViewerThatQuitsIsSeenAsAClosedConnectionAtOnce) {
  connectMedia();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(spinUntil([&] { return viewer->is_connected() && host->is_connected(); }));
  viewer->disconnect();
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(spinUntil([&] { return host_record.lastState() == "Control connection closed"; }))
      << "the host said: " << host_record.lastState();
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(1));
}

TEST_F(PeerMediaTest, TwoRestartSignalsGiveOneIceRestartAndOneOffer) {
  connectMedia();
  ASSERT_TRUE(spinUntil([&] { return host->is_connected() && viewer->is_connected(); }));
  const auto first = iceCredentials(host_media->localDescription()->sdp);
  signalling::SignalPacket restart;
  restart.kind = signalling::SignalPacket::kind_restart;
  restart.epoch = host->session_epoch();
  Access::handleSignal(*host, restart);
  Access::handleSignal(*host, restart);  // within 1 s: no second restart
  // The restarted offer and its answer pass as sealed signals; ICE comes back on new credentials.
  ASSERT_TRUE(spinUntil([&] {
    const auto local = host_media->localDescription();
    const auto remote = host_media->remoteDescription();
    return local && remote && iceCredentials(local->sdp) != first &&
           host_media->signalingState() == SignallingState::stable;
  }));
  const auto second = iceCredentials(host_media->localDescription()->sdp);
  ASSERT_TRUE(spinUntil([&] { return iceUp(host_media) && iceUp(viewer_media); }));
  EXPECT_EQ(iceCredentials(viewer_media->remoteDescription()->sdp), second);
  // Media still flows after the restart.
  std::optional<std::map<std::string, double>> summary;
  int index = 0;
  ASSERT_TRUE(spinUntil([&] {
    host->pushFrame(media_testing::patternFrame(320, 180, index), static_cast<std::int64_t>(index) * 16'666'667);
    if (++index % 10 == 0) {
      viewer_media->readStatistics([&](StatisticsReport report) { loop.post([&, report] { summary = summarizeStatistics(report); }); });
    }
    test_support::spinBriefly(2);
    return summary && summary->count("inbound_frames") != 0 && summary->at("inbound_frames") >= 5;
  }));
  // Still the same session, authenticated once.
  EXPECT_EQ(host_record.authenticated.size(), 1u);
  EXPECT_TRUE(host->is_connected());
}

TEST_F(PeerMediaTest, ANetworkSwitchReroutesThroughTheSessionsOwnRelayRoom) {
  connectMedia();
  ASSERT_TRUE(spinUntil([&] { return host->is_connected() && viewer->is_connected(); }));
  std::vector<bool> host_reroutes;
  host->on_reroute = [&](bool active) { host_reroutes.push_back(active); };
  const auto epoch = host->session_epoch();
  const auto first = iceCredentials(host_media->localDescription()->sdp);
  loop.advance(2);  // restarts are spaced by more than a second of uptime

  // The path changes: the local signalling connection is gone and ICE reports the loss.
  Access::dropSignaling(*host);
  Access::dropSignaling(*viewer);
  Access::handleIceConnectionState(*host, IceConnectionState::disconnected);
  Access::handleIceConnectionState(*viewer, IceConnectionState::failed);
  EXPECT_EQ(host_record.lastState(), "Switching network");

  // Both meet in the token's room on the stand-in; the viewer's "restart" and the new offer
  // and answer cross it sealed, and ICE comes back on new credentials.
  ASSERT_TRUE(spinUntil([&] { return !host->is_rerouting() && !viewer->is_rerouting(); }));
  EXPECT_EQ(host_reroutes, (std::vector<bool>{true, false}));
  EXPECT_NE(iceCredentials(host_media->localDescription()->sdp), first);
  ASSERT_TRUE(spinUntil([&] { return iceUp(host_media) && iceUp(viewer_media); }));
  EXPECT_EQ(host->session_epoch(), epoch);
  EXPECT_EQ(Access::peerConnection(*host), host_media);

  // The session goes on: input still arrives.
  std::vector<std::uint64_t> inputs;
  host->on_input = [&](const core::InputEvent& event) { inputs.push_back(event.sequence); };
  core::InputEvent event;
  event.session_epoch = *viewer->session_epoch();
  event.sequence = 7;
  viewer->sendInput(event);
  ASSERT_TRUE(spinUntil([&] { return !inputs.empty(); }));
}

std::string routeName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "ThroughRelay" : "OverLocalNetwork";
}

INSTANTIATE_TEST_SUITE_P(LocalNetworkAndRelay, PeerMediaEndToEndTest, ::testing::Values(false, true), routeName);

}  // namespace
}  // namespace kv::peer
