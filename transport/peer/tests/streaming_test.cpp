// What the host session uses of the stream: profile and route, frames, the control packets it
// sends, the statistics it reads; and the device name in hellos.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transport/peer/device_name.h"
#include "transport/peer/statistics_summary.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/signalling/control_packet.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using signalling::NetworkRoute;

// The arguments are in a different order from the StreamProfile fields, which put the codec before
// the bitrate; the codec defaults to "H264".
core::StreamProfile profile(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                            std::string codec = "H264") {
  return core::StreamProfile{width, height, fps, std::move(codec), bitrate};
}

class StreamingTest : public PeerPairTest {};

TEST_F(StreamingTest, OnlySupportedProfilesAreKept) {
  struct Row {
    core::StreamProfile profile;
    bool kept;
  };
  // Each rejected row steps just past one bound: width 320 to 4096, height 180 to 4096, fps 1 to
  // 120, bitrate 500,000 to 150,000,000, and H264 only. The accepted rows sit on those bounds and
  // show that the codec is matched without regard to case.
  const std::vector<Row> rows = {
      {profile(319, 1080, 60, 12'000'000), false},   {profile(4097, 1080, 60, 12'000'000), false},
      {profile(1920, 179, 60, 12'000'000), false},   {profile(1920, 4097, 60, 12'000'000), false},
      {profile(1920, 1080, 0, 12'000'000), false},   {profile(1920, 1080, 121, 12'000'000), false},
      {profile(1920, 1080, 60, 499'999), false},     {profile(1920, 1080, 60, 150'000'001), false},
      {profile(1920, 1080, 60, 12'000'000, "VP8"), false},
      {profile(1920, 1080, 60, 12'000'000, "H265"), false},
      {profile(320, 180, 1, 500'000, "h264"), true}, {profile(4096, 4096, 120, 150'000'000, "H264"), true},
      {profile(1920, 1080, 60, 12'000'000, "h264"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile.toJson().dump());
    // Each row gets a new bench, so a profile kept by one row cannot hide a rejection in the next.
    PeerBench b;
    b.host->setProfile(row.profile);
    EXPECT_EQ(b.host->host_profile() == row.profile, row.kept);
    EXPECT_EQ(b.host->current_profile() == row.profile, row.kept);
    if (!row.kept) {
      // A rejected profile leaves the host on the high_refresh default rather than on any part of
      // the request.
      EXPECT_EQ(b.host->host_profile(), core::StreamProfile::high_refresh());
    }
  }
}

TEST_F(StreamingTest, TheBitrateIsCappedOffTheLocalNetwork) {
  host->setProfile(profile(2560, 1440, 60, 50'000'000));
  approvedOverLan();
  FakeMediaSession& session = *hostMedia();
  using Bounds = FakeMediaSession::Bounds;
  ASSERT_FALSE(session.encodings.empty());
  EXPECT_EQ(session.encodings.back(), (EncodingParameters{60, 50'000'000, 500'000, 1, true}));
  // Over the LAN the upper bound follows the 50,000,000 profile bitrate, the lower one is 500,000
  // and the middle one is 25,000,000.
  EXPECT_EQ(session.bitrate_bounds.back(), (Bounds{500'000, 25'000'000, 50'000'000}));
  const std::size_t applied = session.bitrate_bounds.size();

  // Off the local network the cap drops to 20,000,000 in both the encoding and all but the lowest
  // bound.
  host->setRoute(NetworkRoute::internet);
  EXPECT_EQ(session.encodings.back().max_bitrate_bps, 20'000'000);
  EXPECT_EQ(session.bitrate_bounds.back(), (Bounds{500'000, 20'000'000, 20'000'000}));
  const std::size_t encodings = session.encodings.size();
  // Relay gives the same 20,000,000 cap as internet, so no new encoding is pushed and the bounds
  // stay as they are.
  host->setRoute(NetworkRoute::relay);  // still off the local network: nothing to apply
  EXPECT_EQ(session.encodings.size(), encodings);
  host->setRoute(NetworkRoute::local);
  EXPECT_EQ(session.bitrate_bounds.back(), (Bounds{500'000, 25'000'000, 50'000'000}));
  // Going back to local restores the LAN bounds; the internet change and this one are the only two
  // applications since applied.
  EXPECT_EQ(session.bitrate_bounds.size(), applied + 2);

  host->setProfile(profile(1920, 1080, 60, 12'000'000));
  EXPECT_EQ(session.bitrate_bounds.back(), (Bounds{500'000, 12'000'000, 12'000'000}));
  // An identical profile is recognised as already applied and adds no bounds, leaving the count at
  // applied + 3.
  host->setProfile(profile(1920, 1080, 60, 12'000'000));  // unchanged: taken already
  EXPECT_EQ(session.bitrate_bounds.size(), applied + 3);
}

TEST_F(StreamingTest, RefusedBandwidthBoundsAreTriedAgain) {
  approvedOverLan();
  FakeMediaSession& session = *hostMedia();
  session.refuse_bitrate_bounds = true;
  const std::size_t before = session.bitrate_bounds.size();
  host->setProfile(profile(1920, 1080, 30, 8'000'000));
  host->setProfile(profile(1920, 1080, 30, 8'000'000));
  // Bounds the session refused are not remembered as applied, so the same profile is offered a
  // second time, unlike the repeat at 157.
  EXPECT_EQ(session.bitrate_bounds.size(), before + 2);
}

TEST_F(StreamingTest, FramesFlowOnlyAfterApprovalAndAdaptTheFormatOnceAPerSize) {
  const auto frame = [](int w, int h) { return std::make_shared<const platform::PixelBuffer>(w, h); };
  // Timestamp 1 is pushed before approval and never reaches the session, so the recorded
  // timestamps start at 2.
  host->pushFrame(frame(2560, 1440), 1);  // no viewer: dropped
  approvedOverLan();
  FakeMediaSession& session = *hostMedia();
  host->pushFrame(frame(2560, 1440), 2);
  host->pushFrame(frame(2560, 1440), 3);
  host->pushFrame(frame(1280, 720), 4);
  using Format = FakeMediaSession::Format;
  // The format is adapted when the frame size changes, so the two 2560x1440 frames lead to one
  // adaptation and the 1280x720 frame to a second.
  EXPECT_EQ(session.adapted_formats, (std::vector<Format>{{2560, 1440, 120}, {1280, 720, 120}}));
  EXPECT_EQ(session.pushed_timestamps, (std::vector<std::int64_t>{2, 3, 4}));
  // Only the host side streams, so this frame is not recorded by the viewer's session.
  viewer->pushFrame(frame(640, 480), 5);  // never from a viewer
  EXPECT_TRUE(viewerMedia()->pushed_timestamps.empty());
}

TEST_F(StreamingTest, TheNewestFrameIsOfferedAgainOnceTheScreenStandsStill) {
  // At 50 fps the repeat interval is 1 s / 50 = 20 ms, and timestamps here are in nanoseconds (8
  // ms = 8,000,000).
  host->setProfile(profile(1920, 1080, 50, 8'000'000));  // a 20 ms frame interval
  approvedOverLan();
  FakeMediaSession& session = *hostMedia();
  const auto frame = std::make_shared<const platform::PixelBuffer>(64, 64);
  // A burst at the capture's pace: the repeat waits until 20 ms after the newest.
  for (std::int64_t t : {1'000'000, 9'000'000, 17'000'000}) {
    host->pushFrame(frame, t);
    loop.advance(0.008);
  }
  EXPECT_EQ(session.pushed_timestamps.size(), 3u);
  // Pushes happen at loop times 0, 8 and 16 ms, so the repeat is due at 36 ms; the loop is at 24
  // ms and moves to 44 ms. The repeat goes out stamped newest + 20 ms = 37,000,000.
  loop.advance(0.02);
  EXPECT_EQ(session.pushed_timestamps, (std::vector<std::int64_t>{1'000'000, 9'000'000, 17'000'000, 37'000'000}));
  // Once offered again, nothing more until the screen changes.
  loop.advance(1);
  EXPECT_EQ(session.pushed_timestamps.size(), 4u);
  // A repeat due after the session ended never comes.
  host->pushFrame(frame, 50'000'000);
  // Disconnecting cancels the repeat already scheduled for the 50,000,000 frame, so only the push
  // itself is counted.
  host->disconnect();
  loop.advance(1);
  EXPECT_EQ(session.pushed_timestamps.size(), 5u);
}

// A viewer joining a still screen: the one frame the capture sent came before the answer (the
// media session drops it), and nothing changes after. It goes out once the answer is in place.
TEST_F(StreamingTest, AFrameCapturedBeforeTheAnswerIsOfferedOnceTheAnswerIsInPlace) {
  // Only the host's session holds back the remote description, so the viewer's answer is not
  // applied until it is released at 220.
  media->prepare = [](FakeMediaSession& session) { session.hold_remote_descriptions = session.configuration.is_host; };
  pairedOverLan();
  host->acceptPeer();
  pump();
  FakeMediaSession& session = *hostMedia();
  host->pushFrame(std::make_shared<const platform::PixelBuffer>(64, 64), 1'000'000);
  // With the answer still held, two seconds pass with no further offer of the frame.
  loop.advance(2);
  EXPECT_EQ(session.pushed_timestamps, (std::vector<std::int64_t>{1'000'000}));
  session.releaseRemoteDescription(std::nullopt);
  pump();
  // Releasing the answer sends the same frame again under its original timestamp.
  EXPECT_EQ(session.pushed_timestamps, (std::vector<std::int64_t>{1'000'000, 1'000'000}));
}

TEST_F(StreamingTest, GeometryWaitsForTheChannelAndTheLatestOneWins) {
  core::DisplayGeometry geometry;
  geometry.pixel_width = 1920;
  geometry.pixel_height = 1080;
  geometry.scale = 2;
  // With no viewer, the geometry is neither sent nor kept for later.
  host->sendGeometry(geometry);  // no viewer yet: ignored
  EXPECT_FALSE(Access::pendingGeometry(*host));
  approvedOverLan();
  host->sendGeometry(geometry);
  geometry.revision = 2;
  host->sendGeometry(geometry);
  // Before the session is connected and the channel open, geometry is only kept as pending, and
  // revision 2 replaced the first one.
  EXPECT_EQ(Access::pendingGeometry(*host), geometry);
  EXPECT_TRUE(hostMedia()->data_channel->sent.empty());

  Access::markConnected(*host);
  hostMedia()->data_channel->state = DataChannelState::open;
  geometry.revision = 3;
  host->sendGeometry(geometry);
  // With the channel usable, the geometry is sent at once and the pending value is cleared, so one
  // packet goes out with the latest revision and no older queued copy.
  EXPECT_FALSE(Access::pendingGeometry(*host));
  ASSERT_EQ(hostMedia()->data_channel->sent.size(), 1u);
  const auto sent = signalling::decodeControlPacket(hostMedia()->data_channel->sent[0]);
  EXPECT_EQ(sent.kind, "geometry");
  // The packet carries the host's current session epoch.
  EXPECT_EQ(sent.epoch, *host->session_epoch());
  EXPECT_EQ(sent.geometry, geometry);
}

TEST_F(StreamingTest, ControlSendsHonourTheirConditions) {
  signalling::RemoteCursor cursor;
  cursor.width = 16;
  cursor.height = 16;
  signalling::RemoteCursor bad_cursor = cursor;
  // A NaN width makes this cursor invalid, so it is never sent.
  bad_cursor.width = std::numeric_limits<double>::quiet_NaN();

  struct Row {
    const char* name;
    bool connected, cursor_feature, display_feature, rerouting;
    std::function<void(WebRTCPeer&)> send;
    std::size_t expected_sent;
  };
  // The rows show the rules. A cursor needs a connected session, the cursor feature, no re-routing
  // and finite values. A wallpaper needs the display feature and 1 to 20,000 bytes. A display
  // state needs the display feature and at most 16 displays.
  const std::vector<Row> rows = {
      {"cursor", true, true, false, false, [&](WebRTCPeer& p) { p.sendCursor(cursor); }, 1},
      {"cursor without the feature", true, false, false, false, [&](WebRTCPeer& p) { p.sendCursor(cursor); }, 0},
      {"cursor while re-routing", true, true, false, true, [&](WebRTCPeer& p) { p.sendCursor(cursor); }, 0},
      {"invalid cursor", true, true, false, false, [&](WebRTCPeer& p) { p.sendCursor(bad_cursor); }, 0},
      {"cursor before connected", false, true, false, false, [&](WebRTCPeer& p) { p.sendCursor(cursor); }, 0},
      {"wallpaper", true, false, true, false, [](WebRTCPeer& p) { p.sendWallpaper(Bytes(20'000, 1)); }, 1},
      {"wallpaper too large", true, false, true, false, [](WebRTCPeer& p) { p.sendWallpaper(Bytes(20'001, 1)); }, 0},
      {"empty wallpaper", true, false, true, false, [](WebRTCPeer& p) { p.sendWallpaper(Bytes{}); }, 0},
      {"wallpaper without the feature", true, false, false, false,
       [](WebRTCPeer& p) { p.sendWallpaper(Bytes(10, 1)); }, 0},
      {"display state", true, false, true, false, [](WebRTCPeer& p) { p.sendDisplayState(core::HostDisplayState{}); }, 1},
      {"display state without the feature", true, false, false, false,
       [](WebRTCPeer& p) { p.sendDisplayState(core::HostDisplayState{}); }, 0},
      {"invalid display state (17 displays)", true, false, true, false,
       [](WebRTCPeer& p) {
         core::HostDisplayState state;
         state.displays.resize(17);
         p.sendDisplayState(state);
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    b.approvedOverLan();
    if (row.connected) Access::markConnected(*b.host);
    Access::setViewerFeatures(*b.host, row.cursor_feature, row.display_feature);
    Access::setRerouting(*b.host, row.rerouting);
    b.hostMedia()->data_channel->state = DataChannelState::open;
    row.send(*b.host);
    EXPECT_EQ(b.hostMedia()->data_channel->sent.size(), row.expected_sent);
    // A send refused by these rules does not end the session: the state is still the one set when
    // the peer was approved.
    EXPECT_EQ(b.host_record.lastState(), "Peer approved; establishing encrypted media");
  }
}

TEST_F(StreamingTest, APacketBeyondTheChannelLimitsEndsTheSession) {
  // The size of the wallpaper packet the session sends, for a given image.
  const auto packetSize = [](const platform::Uuid& epoch, std::size_t image) {
    signalling::ControlPacket p;
    p.kind = "wallpaper";
    p.epoch = epoch;
    p.wallpaper = Bytes(image, 1);
    return signalling::encodeControlPacket(p).size();
  };
  struct Row {
    std::uint64_t extra;  // bytes by which buffered amount + packet exceed 131,072
    bool sent;
  };
  for (const Row& row : std::vector<Row>{{0, true}, {1, false}}) {
    SCOPED_TRACE(row.extra);
    PeerBench b;
    b.approvedOverLan();
    Access::markConnected(*b.host);
    Access::setViewerFeatures(*b.host, false, true);
    FakeDataChannel& channel = *b.hostMedia()->data_channel;
    channel.state = DataChannelState::open;
    const std::size_t size = packetSize(*b.host->session_epoch(), 10'000);
    // With extra 0, buffered amount plus packet is exactly 131,072 and the send goes out; with
    // extra 1 it is one byte over and the send is refused.
    channel.buffered_amount = 131'072 - size + row.extra;
    b.host->sendWallpaper(Bytes(10'000, 1));
    EXPECT_EQ(channel.sent.size(), row.sent ? 1u : 0u);
    if (!row.sent) {
      EXPECT_EQ(b.host_record.lastState(), "Input connection congested; reconnect to resume");
      // Going over the limit disconnects: the disconnect event comes just before the final
      // congested state.
      EXPECT_EQ(b.host_record.events.end()[-2], "disconnect");
    }
  }
  PeerBench refused;
  refused.approvedOverLan();
  Access::markConnected(*refused.host);
  Access::setViewerFeatures(*refused.host, false, true);
  refused.hostMedia()->data_channel->state = DataChannelState::open;
  // A channel that refuses the send ends the session the same way as an overflow does.
  refused.hostMedia()->data_channel->refuse_sends = true;
  refused.host->sendWallpaper(Bytes(10, 1));
  EXPECT_EQ(refused.host_record.lastState(), "Input connection congested; reconnect to resume");
}

TEST_F(StreamingTest, StatisticsComeOnlyFromTheCurrentMediaSession) {
  std::vector<WebRTCPeer::StatisticsSummary> results;
  host->readStatistics([&](WebRTCPeer::StatisticsSummary s) { results.push_back(std::move(s)); });
  // With no media session, the callback runs at once with an empty summary instead of waiting for
  // the loop.
  ASSERT_EQ(results.size(), 1u);  // no media session: an empty summary at once
  EXPECT_TRUE(results[0].empty());

  approvedOverLan();
  hostMedia()->statistics["c"] = StatisticsEntry{"candidate-pair", {{"currentRoundTripTime", 0.004}}};
  hostMedia()->statistics["t"] = StatisticsEntry{"transport", {{"selectedCandidatePairId", std::string("c")}}};
  host->readStatistics([&](WebRTCPeer::StatisticsSummary s) { results.push_back(std::move(s)); });
  // With a session the result is delivered through the main loop, so nothing arrives until pump.
  EXPECT_EQ(results.size(), 1u);  // handed over on the main loop
  pump();
  ASSERT_EQ(results.size(), 2u);
  // The round trip is read from the candidate pair named by the transport entry's
  // selectedCandidatePairId.
  EXPECT_EQ(results[1], (WebRTCPeer::StatisticsSummary{{"rtt_seconds", 0.004}}));

  std::function<void(StatisticsReport)> answer;
  hostMedia()->hold_statistics = [&](std::function<void(StatisticsReport)> completion) { answer = std::move(completion); };
  host->readStatistics([&](WebRTCPeer::StatisticsSummary s) { results.push_back(std::move(s)); });
  host->disconnect();
  answer({});
  pump();
  // The report arrives after disconnect replaced the media session, so it is dropped and the
  // callback is never run.
  EXPECT_EQ(results.size(), 2u);  // the session changed meanwhile: never called
}

// --- Statistics summary -------------------------------------------------------------------------

TEST(StatisticsSummaryTest, VideoEntriesGiveTheirFiniteNumbers) {
  // Only finite numbers are kept: the infinite send delay, the NaN jitter delay and the
  // packetsSent string give no keys.
  StatisticsReport report;
  report["out"] = {"outbound-rtp",
                   {{"kind", std::string("video")},
                    {"frameWidth", 1920.0},
                    {"frameHeight", 1080.0},
                    {"bytesSent", 1000.0},
                    {"framesEncoded", 30.0},
                    {"totalEncodeTime", 0.2},
                    {"totalPacketSendDelay", std::numeric_limits<double>::infinity()},
                    {"packetsSent", std::string("12")}}};
  report["in"] = {"inbound-rtp",
                  {{"mediaType", std::string("video")},
                   {"framesPerSecond", 59.5},
                   {"bytesReceived", 10.0},
                   {"jitterBufferDelay", std::numeric_limits<double>::quiet_NaN()},
                   {"jitterBufferEmittedCount", 3.0}}};
  // The kind field decides outbound entries, so an audio kind is skipped even with mediaType set
  // to video. remote-inbound-rtp entries add nothing.
  report["audio"] = {"outbound-rtp", {{"kind", std::string("audio")}, {"mediaType", std::string("video")}, {"bytesSent", 5.0}}};
  report["other"] = {"remote-inbound-rtp", {{"kind", std::string("video")}, {"bytesSent", 5.0}}};
  const std::map<std::string, double> expected = {
      {"outbound_width", 1920},  {"outbound_height", 1080}, {"outbound_bytes", 1000},
      {"outbound_frames", 30},   {"outbound_encode_seconds", 0.2},
      {"inbound_fps", 59.5},     {"inbound_bytes", 10},     {"inbound_jitter_buffer_emitted", 3},
  };
  EXPECT_EQ(summarizeStatistics(report), expected);
}

TEST(StatisticsSummaryTest, TheSelectedPairGivesRouteRoundTripAndBitrate) {
  struct Row {
    const char* name;
    std::optional<std::string> local_type, remote_type, network_type, address, ip;
    std::map<std::string, double> expected_route;
  };
  // route_relayed is 1 when a candidate is a relay, and route_kind is then 2. A private remote
  // gives 0 unless the network is cellular, and a public one gives 1.
  const std::vector<Row> rows = {
      {"remote relay", "host", "relay", "wifi", "203.0.113.5", std::nullopt, {{"route_relayed", 1}, {"route_kind", 2}}},
      {"private remote", "host", "srflx", "wifi", "192.168.1.20", std::nullopt, {{"route_relayed", 0}, {"route_kind", 0}}},
      {"private remote on cellular", "host", "host", "cellular", "192.168.1.20", std::nullopt,
       {{"route_relayed", 0}, {"route_kind", 1}}},
      {"public remote", "host", "srflx", "ethernet", "198.51.100.7", std::nullopt, {{"route_relayed", 0}, {"route_kind", 1}}},
      {"ip instead of address", "host", "host", std::nullopt, std::nullopt, "10.1.2.3",
       {{"route_relayed", 0}, {"route_kind", 0}}},
      {"no candidate types", std::nullopt, std::nullopt, "wifi", "10.1.2.3", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StatisticsReport report;
    StatisticsEntry local{"local-candidate", {}};
    if (row.local_type) local.values["candidateType"] = *row.local_type;
    if (row.network_type) local.values["networkType"] = *row.network_type;
    StatisticsEntry remote{"remote-candidate", {}};
    if (row.remote_type) remote.values["candidateType"] = *row.remote_type;
    if (row.address) remote.values["address"] = *row.address;
    if (row.ip) remote.values["ip"] = *row.ip;
    report["L"] = local;
    report["R"] = remote;
    report["P"] = {"candidate-pair",
                   {{"localCandidateId", std::string("L")},
                    {"remoteCandidateId", std::string("R")},
                    {"currentRoundTripTime", 0.01},
                    {"availableOutgoingBitrate", 3e6}}};
    report["T"] = {"transport", {{"selectedCandidatePairId", std::string("P")}}};
    std::map<std::string, double> expected = row.expected_route;
    expected["rtt_seconds"] = 0.01;
    expected["available_outgoing_bps"] = 3e6;
    EXPECT_EQ(summarizeStatistics(report), expected);
  }
}

// --- Device name ----------------------------------------------------------------------------------

TEST(DeviceNameTest, NamesAreCutAtWholeCharacters) {
  using platform::graphemePrefix;
  struct Row {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // Counts are in user-perceived characters: an accent joined to its letter and a family emoji
  // joined by zero-width joiners each count as one, while empty text or a zero count give an empty
  // result.
  const std::vector<Row> rows = {
      {"studio", 3, "stu"},
      {"short", 128, "short"},
      {"e\u0301te\u0301", 2, "e\u0301t"},                 // a combining accent stays with its letter
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1,  // one family emoji
       "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(graphemePrefix(row.text, row.count), row.expected);
  }
  // The local device name already fits within kDeviceNameMaxCharacters, so cutting it to that
  // length leaves it unchanged.
  EXPECT_EQ(graphemePrefix(localDeviceName(), kDeviceNameMaxCharacters), localDeviceName());
}

}  // namespace
}  // namespace kv::peer
