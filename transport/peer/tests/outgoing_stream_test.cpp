/*
 * Tests OutgoingStream, which turns a stream profile into encoder settings and bitrate bounds on a
 * media session and forwards captured frames to that session. A ManualRunLoop drives the stream,
 * so timers fire only when a test advances the loop. Nothing reaches a session until attach. After
 * that, apply sets the encodings and bounds, using a lower cap after setRouteIsLocal(false). push
 * forwards each frame and tells the session about every new size and frame rate. startSending,
 * together with a timer that waits for a quiet period, offers the newest frame again.
 * FakeMediaSession records everything it receives and can be told to refuse bounds.
 */
#include "transport/peer/outgoing_stream.h"

#include <gtest/gtest.h>

#include "platform/manual_run_loop.h"
#include "transport/peer/fake_media_engine.h"

namespace kv::peer {
namespace {

using Format = FakeMediaSession::Format;
using Bounds = FakeMediaSession::Bounds;

// Only the frame rate and bitrate vary between tests; every profile is 1920x1080 H264.
core::StreamProfile profile(std::int64_t fps, std::int64_t bitrate) { return {1920, 1080, fps, "H264", bitrate}; }

platform::PixelBufferRef frame(int width, int height) { return std::make_shared<const platform::PixelBuffer>(width, height); }

struct StreamBench {
  platform::ManualRunLoop loop;
  std::shared_ptr<FakeMediaSession> session = std::make_shared<FakeMediaSession>(MediaConfiguration{true, {}, false}, 0);
  OutgoingStream stream{loop};
};

TEST(OutgoingStreamTest, NothingReachesTheSessionBeforeItIsAttached) {
  StreamBench b;
  b.stream.apply(profile(60, 12'000'000));
  b.stream.push(frame(64, 64), 1);
  // Advancing the loop here shows that no deferred work from before attach reaches the session
  // later.
  b.loop.advance(1);
  // Attaching after apply and push does not replay them: the session sees neither the profile nor
  // the frame.
  b.stream.attach(b.session);
  EXPECT_TRUE(b.session->encodings.empty());
  EXPECT_TRUE(b.session->pushed_timestamps.empty());
}

TEST(OutgoingStreamTest, TheProfileBecomesEncodingAndBoundsCappedOffTheLocalNetwork) {
  StreamBench b;
  b.stream.attach(b.session);
  b.stream.apply(profile(60, 50'000'000));
  b.stream.apply(profile(60, 50'000'000));  // unchanged: the bounds are not set again
  // A 50,000,000 bps profile at 60 fps becomes an encoding with a 50,000,000 maximum and a 500,000
  // minimum.
  EXPECT_EQ(b.session->encodings.back(), (EncodingParameters{60, 50'000'000, 500'000, 1, true}));
  // There is a single bounds entry, (500,000, 25,000,000, 50,000,000), whose middle value is half
  // the profile's rate. The identical second apply added nothing.
  EXPECT_EQ(b.session->bitrate_bounds, (std::vector<Bounds>{{500'000, 25'000'000, 50'000'000}}));

  // The first call returns false and the switch to a remote route returns true. The new cap only
  // takes effect at the next apply.
  EXPECT_FALSE(b.stream.setRouteIsLocal(true));
  EXPECT_TRUE(b.stream.setRouteIsLocal(false));
  b.stream.apply(profile(60, 50'000'000));
  // Off the local network the same 50,000,000 bps profile is capped at remote_max_bitrate_bps.
  // Both upper bounds drop to 20,000,000.
  EXPECT_EQ(b.session->encodings.back().max_bitrate_bps, OutgoingStream::remote_max_bitrate_bps);
  EXPECT_EQ(b.session->bitrate_bounds.back(), (Bounds{500'000, 20'000'000, 20'000'000}));
}

TEST(OutgoingStreamTest, RefusedBoundsAreOfferedAgainWithTheNextProfile) {
  StreamBench b;
  b.stream.attach(b.session);
  // Refused bounds do not count as set, so the identical second apply offers them again. That
  // makes two entries although the profile did not change.
  b.session->refuse_bitrate_bounds = true;
  b.stream.apply(profile(30, 12'000'000));
  b.session->refuse_bitrate_bounds = false;
  b.stream.apply(profile(30, 12'000'000));
  EXPECT_EQ(b.session->bitrate_bounds.size(), 2u);
}

TEST(OutgoingStreamTest, TheSourceLearnsEachNewSizeAndTheRateThatGoesWithIt) {
  StreamBench b;
  b.stream.attach(b.session);
  b.stream.apply(profile(30, 12'000'000));
  b.stream.push(frame(64, 48), 1);
  b.stream.push(frame(64, 48), 2);
  b.stream.apply(profile(60, 12'000'000));
  b.stream.push(frame(32, 32), 3);
  // Trace: the first push reports 64x48 at 30 fps, and the second push of the same size reports
  // nothing. The apply at 60 fps reports the current size with the new rate, and the 32x32 frame
  // reports itself at 60 fps.
  EXPECT_EQ(b.session->adapted_formats, (std::vector<Format>{{64, 48, 30}, {64, 48, 60}, {32, 32, 60}}));
}

TEST(OutgoingStreamTest, TheNewestFrameIsOfferedOnceMoreAfterAFrameIntervalOfQuiet) {
  StreamBench b;
  b.stream.attach(b.session);
  b.stream.startSending();
  // A 10 ms interval is the quiet period the stream waits before repeating a frame.
  b.stream.apply(profile(100, 12'000'000));  // a 10 ms interval
  const auto buffer = frame(64, 64);
  // Timestamps move with the loop in nanoseconds: the 5 ms between the two pushes is 5,000,000.
  b.stream.push(buffer, 1'000'000);
  b.loop.advance(0.005);
  b.stream.push(buffer, 6'000'000);
  b.loop.advance(0.010);  // frames were still coming: the repeat waits for quiet after the newest
  EXPECT_EQ(b.session->pushed_timestamps, (std::vector<std::int64_t>{1'000'000, 6'000'000}));
  b.loop.advance(0.010);
  // The repeat is stamped 6,000,000 plus the 10 ms interval, which is 16,000,000. It arrives 10 ms
  // after the newest push, not after the first.
  EXPECT_EQ(b.session->pushed_timestamps, (std::vector<std::int64_t>{1'000'000, 6'000'000, 16'000'000}));
  b.loop.advance(1);  // offered once only
  EXPECT_EQ(b.session->pushed_timestamps.size(), 3u);
}

TEST(OutgoingStreamTest, DestroyingTheStreamCancelsTheTrailingFrame) {
  platform::ManualRunLoop loop;
  auto session = std::make_shared<FakeMediaSession>(MediaConfiguration{true, {}, false}, 0);
  {
    OutgoingStream stream(loop);
    stream.attach(session);
    stream.startSending();
    stream.apply(profile(60, 12'000'000));
    stream.push(frame(64, 64), 1);
  }
  // The last push armed a repeat about 1/60 s later. The stream was destroyed before that, so only
  // the original frame was pushed.
  loop.advance(1);
  EXPECT_EQ(session->pushed_timestamps, (std::vector<std::int64_t>{1}));
}

// The session drops what comes before its answer and the capture sends only changes: the
// newest frame waits, however long the screen stays still, and goes out once the session sends.
TEST(OutgoingStreamTest, TheNewestFrameBeforeTheSessionSendsIsOfferedOnceItDoes) {
  StreamBench b;
  b.stream.attach(b.session);
  b.stream.apply(profile(60, 12'000'000));
  const auto first = frame(64, 64);
  const auto newest = frame(64, 64);
  b.stream.push(first, 1);
  b.stream.push(newest, 2);
  b.loop.advance(5);
  // Before startSending, frames still reach the session, and a long silence produces no repeat.
  EXPECT_EQ(b.session->pushed_timestamps, (std::vector<std::int64_t>{1, 2}));
  b.stream.startSending();
  // startSending pushes the newest frame again with its own timestamp.
  EXPECT_EQ(b.session->pushed_timestamps, (std::vector<std::int64_t>{1, 2, 2}));
  b.stream.startSending();  // once
  b.loop.advance(1);
  EXPECT_EQ(b.session->pushed_timestamps.size(), 3u);

  // A new session (a re-route) waits for its own answer again.
  const auto next = std::make_shared<FakeMediaSession>(MediaConfiguration{true, {}, false}, 1);
  // Attaching a new session resets the wait for startSending. During the second that passes, the
  // newest frame is not repeated to the new session; startSending then offers timestamp 3 once
  // more.
  b.stream.attach(next);
  b.stream.push(newest, 3);
  b.loop.advance(1);
  b.stream.startSending();
  EXPECT_EQ(next->pushed_timestamps, (std::vector<std::int64_t>{3, 3}));
}

}  // namespace
}  // namespace kv::peer
