// What the media session reports by itself: ICE states, the host's data channel reaching the
// viewer, and the received video track feeding on_frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pixel_buffer.h"
#include "transport/peer/tests/peer_test_support.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;

// iceAtHost sets the fake session's own state before the observer hears the report, then pumps so
// the peer's posted handling has run before the test checks anything.
struct MediaEventsBench : PeerBench {
  void iceAtHost(IceConnectionState state) {
    hostMedia()->ice_state = state;
    hostMedia()->observer.on_ice_connection_state(state);
    pump();
  }
};

class MediaEventsTest : public testing::Test, public MediaEventsBench {};

TEST_F(MediaEventsTest, ConnectedIceIsReportedOnEveryChange) {
  approvedOverLan();
  iceAtHost(IceConnectionState::checking);
  iceAtHost(IceConnectionState::connected);
  iceAtHost(IceConnectionState::completed);
  // The last two lines come from the connected and completed reports. Both give the same line, so
  // a repeated state is reported again rather than collapsed.
  const std::vector<std::string> tail(host_record.states.end() - 2, host_record.states.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Encrypted local media connected", "Encrypted local media connected"}));
  EXPECT_TRUE(host->session_epoch());
}

// Before the control channel is up, every ending state closes the session and clears its epoch.
// Once it is up, failed switches network and keeps the epoch, while closed still ends it.
TEST_F(MediaEventsTest, IceEndingBeforeTheControlChannelEndsTheSession) {
  struct Row {
    IceConnectionState state;
    bool connected;  // the control channel was up
    const char* line;
  };
  const std::vector<Row> rows = {
      {IceConnectionState::failed, false, "Media connection closed"},
      {IceConnectionState::disconnected, false, "Media connection closed"},
      {IceConnectionState::closed, false, "Media connection closed"},
      {IceConnectionState::closed, true, "Media connection closed"},
      {IceConnectionState::failed, true, "Switching network"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.state));
    // A fresh bench per row, so a session ended by one row cannot shape the next.
    MediaEventsBench t;
    if (row.connected) {
      t.controlConnected();
    } else {
      t.approvedOverLan();
    }
    t.iceAtHost(row.state);
    EXPECT_EQ(t.host_record.lastState(), row.line);
    EXPECT_EQ(t.host->session_epoch().has_value(), std::string(row.line) == "Switching network");
  }
}

TEST_F(MediaEventsTest, AFailureWithDirectConnectionAdviceSaysWhy) {
  approvedOverLan();
  // A viewer whose network blocks UDP: the diagnosis has advice, and the line carries it.
  signalling::SignalPacket network;
  network.kind = "network";
  network.epoch = host->session_epoch();
  network.network = blockedReport("iPhone");
  Access::handleSignal(*host, network);
  iceAtHost(IceConnectionState::failed);
  // rfind with position 0 is a starts-with test: the advice prefix must open the line.
  EXPECT_EQ(host_record.lastState().rfind("Couldn't connect directly. ", 0), 0u) << host_record.lastState();
}

TEST_F(MediaEventsTest, ReportsOfAReplacedMediaSessionAreIgnored) {
  approvedOverLan();
  // A copy of the old observer outlives its session and plays a late report from it.
  const MediaSessionObserver old_observer = hostMedia()->observer;
  const auto old_session = Access::peerConnection(*host);
  host->disconnect();
  approvedOverLan();
  // Without a new session object, the late report below would target the live session and prove
  // nothing.
  ASSERT_NE(Access::peerConnection(*host), old_session);
  const std::size_t lines = host_record.states.size();
  old_observer.on_ice_connection_state(IceConnectionState::closed);
  pump();
  EXPECT_EQ(host_record.states.size(), lines);
  EXPECT_TRUE(host->session_epoch());
}

// The host closes a control-labelled channel offered to it. The viewer closes a wrong label or an
// unordered channel, adopts the first match and closes a second one.
TEST_F(MediaEventsTest, OnlyTheViewerAdoptsOneOrderedControlChannel) {
  approvedOverLan();
  const auto remote_at_host = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
  hostMedia()->observer.on_data_channel(remote_at_host);
  pump();
  EXPECT_EQ(remote_at_host->state, DataChannelState::closed);

  const auto other_label = std::make_shared<FakeDataChannel>("chat");
  const auto unordered = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label, /*ordered=*/false);
  const auto first = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
  const auto second = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
  for (const auto& channel : {other_label, unordered, first, second}) viewerMedia()->observer.on_data_channel(channel);
  pump();
  EXPECT_EQ(other_label->state, DataChannelState::closed);
  EXPECT_EQ(unordered->state, DataChannelState::closed);
  EXPECT_EQ(first->state, DataChannelState::connecting);
  EXPECT_EQ(second->state, DataChannelState::closed);
  EXPECT_EQ(Access::controlChannel(*viewer), first);
}

TEST_F(MediaEventsTest, AChannelArrivingAfterTheSessionEndedIsClosed) {
  approvedOverLan();
  const MediaSessionObserver observer = viewerMedia()->observer;
  const auto late = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
  // Delivered before the disconnect but handled only at the pump, which runs after the session has
  // ended.
  observer.on_data_channel(late);
  viewer->disconnect();
  pump();
  EXPECT_EQ(late->state, DataChannelState::closed);
}

TEST_F(MediaEventsTest, TheReceivedTrackFeedsOnFrameWithinItsSession) {
  approvedOverLan();
  std::vector<std::int64_t> frames;
  viewer->on_frame = [&](const DecodedFrame& frame) { frames.push_back(frame.timestamp_ns); };
  const auto track = std::make_shared<FakeVideoTrack>();
  viewerMedia()->observer.on_remote_video_track(track);
  viewerMedia()->observer.on_remote_video_track(track);  // the same track again keeps its relay
  pump();
  ASSERT_EQ(track->renderers.size(), 1u);
  const auto renderer = track->renderers[0];

  const auto buffer = std::make_shared<const platform::PixelBuffer>(64, 32);
  // All three frames arrive before one pump, and only timestamp 3 reaches on_frame.
  for (std::int64_t t : {1, 2, 3}) renderer->renderFrame(DecodedFrame{buffer, t});
  pump();
  EXPECT_EQ(frames, std::vector<std::int64_t>{3});  // the newest of a burst

  // Frame 4 is pending when disconnect runs and is dropped. Frame 5 comes after the renderer has
  // been taken off the track.
  renderer->renderFrame(DecodedFrame{buffer, 4});  // in flight when the session ends
  viewer->disconnect();
  pump();
  renderer->renderFrame(DecodedFrame{buffer, 5});
  pump();
  EXPECT_EQ(frames, std::vector<std::int64_t>{3});
  EXPECT_TRUE(track->renderers.empty());
}

}  // namespace
}  // namespace kv::peer
