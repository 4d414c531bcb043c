// Screen capture against a real X server (Xvfb started by the test).

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/machine/capture_source_x11.h"
#include "app/machine/capture_stream_x11.h"
#include "app/machine/display_capture.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::waitUntil;
using test_support::X11TestClient;
using test_support::XvfbServer;

// BT.601 video-range values of the colours drawn.
constexpr int kBlackY = 16;
constexpr int kRedY = 82;
constexpr int kRedU = 90;
constexpr int kRedV = 240;
constexpr int kNeutralChroma = 128;

struct Sample {
  int y, u, v;
};

Sample sampleAt(const platform::PixelBuffer& frame, int x, int y) {
  const std::uint8_t* uv = frame.uvPlane() + (y / 2) * frame.uvStride() + (x / 2) * 2;
  return {frame.yPlane()[y * frame.yStride() + x], uv[0], uv[1]};
}

void expectColour(const platform::PixelBuffer& frame, int x, int y, int expected_y, int expected_u, int expected_v) {
  const Sample s = sampleAt(frame, x, y);
  EXPECT_NEAR(s.y, expected_y, 3) << "at " << x << "," << y;
  EXPECT_NEAR(s.u, expected_u, 3) << "at " << x << "," << y;
  EXPECT_NEAR(s.v, expected_v, 3) << "at " << x << "," << y;
}

// The sockets this process has open ("socket:[inode]").
std::set<std::string> openSockets() {
  std::set<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

class CaptureX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::start(); }
  static void TearDownTestSuite() {
    // A stopped stream's thread may still be closing its connection to the server.
    CaptureStreamX11::waitForStoppedThreads();
    server_.reset();
  }

  void SetUp() override {
    client_ = std::make_unique<X11TestClient>(server_->displayName());
    client_->setMonitor("KVCAPTURE", kRegionX, kRegionY, 1280, 720);
    display_id_ = static_cast<std::uint32_t>(XInternAtom(client_->display(), "KVCAPTURE", False));
    background_ = client_->createWindow(kRegionX, kRegionY, 1280, 720, 0x000000);
    client_->fillRectangle(background_, 100, 50, 64, 48, 0xff0000);
    source_ = CaptureSourceX11::open(loop_, server_->displayName());
    ASSERT_NE(source_, nullptr);
    capture_ = std::make_unique<DisplayCapture>(loop_, source_);
    capture_->setOnFrame([this](platform::PixelBufferRef frame, std::int64_t ts) {
      frames_.push_back(std::move(frame));
      timestamps_.push_back(ts);
    });
    capture_->on_error = [this](const std::string& message) { errors_.push_back(message); };
  }

  void TearDown() override {
    capture_.reset();
    loop_.runPending();
    // Each test starts without a connection left by the streams of the one before.
    CaptureStreamX11::waitForStoppedThreads();
  }

  core::DisplayGeometry startCapture(core::StreamProfile profile = core::StreamProfile::full_hd(60),
                                     bool shows_cursor = false) {
    std::optional<DisplayCapture::StartResult> result;
    capture_->start(display_id_, profile, core::StreamScale::balanced, 3, {}, shows_cursor,
                    [&](DisplayCapture::StartResult r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil(loop_, [&] { return result.has_value(); }));
    if (!result || !std::holds_alternative<core::DisplayGeometry>(*result)) {
      ADD_FAILURE() << "capture did not start";
      return {};
    }
    return std::get<core::DisplayGeometry>(*result);
  }

  // A stream of the captured region at 1280x720 and up to 120 samples a second, pointer left out
  // unless asked for, started; `started` gets what its start reported.
  std::shared_ptr<CaptureStreamX11> startStream(std::weak_ptr<CaptureStreamOutput> output,
                                                std::optional<std::optional<CapturePlatformError>>& started,
                                                bool shows_cursor = false) {
    const StreamConfiguration configuration{
        .width = 1280, .height = 720, .minimum_frame_interval = 1.0 / 120, .shows_cursor = shows_cursor};
    auto stream = CaptureStreamX11::create(loop_, server_->displayName(), {kRegionX, kRegionY, 1280, 720},
                                           configuration, std::move(output));
    stream->start([&](std::optional<CapturePlatformError> error) { started = error; });
    EXPECT_TRUE(waitUntil(loop_, [&] { return started.has_value(); }));
    return stream;
  }

  bool waitForFrames(std::size_t count) {
    return waitUntil(loop_, [&] { return frames_.size() >= count; });
  }

  static constexpr int kRegionX = 320;
  static constexpr int kRegionY = 200;
  static std::unique_ptr<XvfbServer> server_;
  platform::ManualRunLoop loop_;
  std::unique_ptr<X11TestClient> client_;
  std::uint32_t display_id_ = 0;
  Window background_ = 0;
  std::shared_ptr<CaptureSourceX11> source_;
  std::unique_ptr<DisplayCapture> capture_;
  std::vector<platform::PixelBufferRef> frames_;
  std::vector<std::int64_t> timestamps_;
  std::vector<std::string> errors_;
};

std::unique_ptr<XvfbServer> CaptureX11Test::server_;

TEST_F(CaptureX11Test, ARegionAtBalancedScaleIsCapturedAtTheGeometryRulesSize) {
  const auto geometry = startCapture();
  EXPECT_EQ(geometry.display_id, display_id_);
  EXPECT_EQ(geometry.logical_bounds, (core::DesktopRect{kRegionX, kRegionY, 1280, 720}));
  EXPECT_EQ(geometry.pixel_width, 1280);
  EXPECT_EQ(geometry.pixel_height, 720);
  EXPECT_DOUBLE_EQ(geometry.scale, 1.0);
  EXPECT_EQ(geometry.revision, 3u);

  ASSERT_TRUE(waitForFrames(1));
  const auto& frame = *frames_[0];
  EXPECT_EQ(frame.width(), 1280);
  EXPECT_EQ(frame.height(), 720);
}

TEST_F(CaptureX11Test, ADrawnPatternComesOutInTheNv12PlanesAtItsPlace) {
  startCapture();
  ASSERT_TRUE(waitForFrames(1));
  const auto& frame = *frames_[0];
  for (auto [x, y] : {std::pair{100, 50}, {163, 97}, {130, 70}}) expectColour(frame, x, y, kRedY, kRedU, kRedV);
  for (auto [x, y] : {std::pair{98, 50}, {166, 97}, {130, 100}, {0, 0}, {1279, 719}}) {
    expectColour(frame, x, y, kBlackY, kNeutralChroma, kNeutralChroma);
  }
}

TEST_F(CaptureX11Test, AnOutputSmallerThanTheDisplayIsScaledDown) {
  const auto geometry = startCapture(core::StreamProfile{640, 360, 60, "H264", 2'000'000});
  EXPECT_EQ(geometry.pixel_width, 640);
  EXPECT_EQ(geometry.pixel_height, 360);
  ASSERT_TRUE(waitForFrames(1));
  const auto& frame = *frames_[0];
  ASSERT_EQ(frame.width(), 640);
  expectColour(frame, 66, 36, kRedY, kRedU, kRedV);  // the block's middle, at half size
  expectColour(frame, 20, 20, kBlackY, kNeutralChroma, kNeutralChroma);
}

TEST_F(CaptureX11Test, FramesReachTheMainThreadWithIncreasingTimestampsAsThePictureChanges) {
  startCapture();
  ASSERT_TRUE(waitForFrames(1));
  for (int step = 1; step <= 4; ++step) {
    client_->fillRectangle(background_, 300 + step * 70, 300, 50, 50, 0x00ff00);
    ASSERT_TRUE(waitForFrames(static_cast<std::size_t>(step) + 1));
  }
  ASSERT_GE(timestamps_.size(), 5u);
  // Strictly increasing: no neighbour pair where the earlier is at least the later.
  EXPECT_EQ(std::adjacent_find(timestamps_.begin(), timestamps_.end(), std::greater_equal<>()), timestamps_.end());
}

TEST_F(CaptureX11Test, TwoFramesBeforeADeliveryGiveOneDeliveryOfTheNewest) {
  startCapture();
  ASSERT_TRUE(waitForFrames(1));
  const auto accepted = capture_->mailbox().statistics().accepted;
  // Without running the main loop, make the capture thread post two more frames.
  for (int step = 0; step < 2; ++step) {
    const auto before = capture_->mailbox().statistics().accepted;
    client_->fillRectangle(background_, 400 + step * 70, 400, 40, 40, 0x0000ff);
    const double deadline = test_support::monotonicSeconds() + 10;
    while (capture_->mailbox().statistics().accepted == before && test_support::monotonicSeconds() < deadline) {
      timespec pause{0, 2'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  const auto statistics = capture_->mailbox().statistics();
  ASSERT_EQ(statistics.accepted, accepted + 2);
  // The capture thread posts the delivery just after the mailbox took the frame.
  ASSERT_TRUE(loop_.waitForPost(10));
  EXPECT_EQ(loop_.pendingPostCount(), 1u);
  loop_.runPending();
  ASSERT_EQ(frames_.size(), 2u);  // the first frame and one delivery for the two posts
  EXPECT_EQ(capture_->mailbox().statistics().replaced, statistics.replaced);
  EXPECT_GE(statistics.replaced, 1u);
  // The delivered one is the newest: the second blue square is in it.
  expectColour(*frames_[1], 400 + 70 + 20, 420, 41, 240, 110);
}

TEST_F(CaptureX11Test, AStopWhileADeliveryIsQueuedDeliversNothing) {
  startCapture();
  ASSERT_TRUE(waitForFrames(1));
  const auto before = capture_->mailbox().statistics().accepted;
  client_->fillRectangle(background_, 500, 500, 40, 40, 0xffffff);
  const double deadline = test_support::monotonicSeconds() + 10;
  while (capture_->mailbox().statistics().accepted == before && test_support::monotonicSeconds() < deadline) {
    timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(loop_.waitForPost(10));
  ASSERT_EQ(loop_.pendingPostCount(), 1u);
  capture_->stop();
  loop_.runPending();
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_FALSE(capture_->isRunning());
}

TEST_F(CaptureX11Test, AnUnknownDisplayIsUnavailable) {
  std::optional<DisplayCapture::StartResult> result;
  capture_->start(12345, core::StreamProfile::full_hd(60), core::StreamScale::balanced, 1, {}, false,
                  [&](DisplayCapture::StartResult r) { result = std::move(r); });
  ASSERT_TRUE(waitUntil(loop_, [&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<DisplayCapture::StartFailure>(*result));
  EXPECT_TRUE(std::get<DisplayCapture::StartFailure>(*result).isCaptureError());
}

TEST_F(CaptureX11Test, ThePointerIsDrawnInOnlyWhenAsked) {
  XWarpPointer(client_->display(), None, client_->root(), 0, 0, 0, 0, kRegionX + 600, kRegionY + 400);
  client_->sync();
  auto brightest = [](const platform::PixelBuffer& frame) {
    int best = 0;
    for (int y = 380; y < 420; ++y)
      for (int x = 580; x < 620; ++x) best = std::max<int>(best, frame.yPlane()[y * frame.yStride() + x]);
    return best;
  };

  startCapture(core::StreamProfile::full_hd(60), false);
  ASSERT_TRUE(waitForFrames(1));
  EXPECT_EQ(brightest(*frames_[0]), kBlackY);  // X never puts the pointer into a grab

  startCapture(core::StreamProfile::full_hd(60), true);
  ASSERT_TRUE(waitForFrames(2));
  EXPECT_GT(brightest(*frames_.back()), 200);  // the pointer's white outline

  // With the pointer drawn in, moving it alone makes a new frame.
  XWarpPointer(client_->display(), None, client_->root(), 0, 0, 0, 0, kRegionX + 700, kRegionY + 400);
  client_->sync();
  EXPECT_TRUE(waitForFrames(3));
}

// A recording output for driving a stream directly.
class RecordingOutput : public CaptureStreamOutput {
 public:
  void streamDidOutputSample(const CaptureStream&, CaptureSample sample) override {
    std::lock_guard lock(mutex);
    statuses.push_back(*sample.status);
    if (sample.status == FrameStatus::complete) picture_times.push_back(std::chrono::steady_clock::now());
    if (sample.image) last_picture = std::move(sample.image);
  }
  // When the n-th complete sample (from 0) came, if it did.
  std::optional<std::chrono::steady_clock::time_point> pictureTime(std::size_t n) {
    std::lock_guard lock(mutex);
    if (n >= picture_times.size()) return std::nullopt;
    return picture_times[n];
  }
  void streamDidStop(const std::shared_ptr<CaptureStream>&, const std::string& error) override {
    std::lock_guard lock(mutex);
    stop_errors.push_back(error);
  }
  std::size_t count(FrameStatus status) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
  }
  std::size_t delivered() {
    std::lock_guard lock(mutex);
    return statuses.size() + stop_errors.size();
  }
  platform::PixelBufferRef lastPicture() {
    std::lock_guard lock(mutex);
    return last_picture;
  }
  std::mutex mutex;
  std::vector<FrameStatus> statuses;
  std::vector<std::string> stop_errors;
  platform::PixelBufferRef last_picture;
  std::vector<std::chrono::steady_clock::time_point> picture_times;
};

TEST_F(CaptureX11Test, AStaticScreenYieldsOneIdleSampleAndNoFramesUntilItChanges) {
  auto output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started;
  auto stream = startStream(output, started);
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());

  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::idle) == 1; }));
  EXPECT_EQ(output->count(FrameStatus::complete), 1u);
  const auto ticks = stream->statistics().ticks;
  ASSERT_TRUE(waitUntil(loop_, [&] { return stream->statistics().ticks >= ticks + 20; }));
  EXPECT_EQ(output->count(FrameStatus::complete), 1u);
  EXPECT_EQ(output->count(FrameStatus::idle), 1u);

  // Drawing outside the captured rectangle changes nothing either.
  const Window outside = client_->createWindow(0, 0, 200, 150, 0x00ff00);
  const auto ticks_after_outside = stream->statistics().ticks;
  ASSERT_TRUE(waitUntil(loop_, [&] { return stream->statistics().ticks >= ticks_after_outside + 20; }));
  EXPECT_EQ(output->count(FrameStatus::complete), 1u);
  XDestroyWindow(client_->display(), outside);

  client_->fillRectangle(background_, 10, 10, 20, 20, 0xffffff);
  EXPECT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) == 2; }));

  std::optional<std::optional<CapturePlatformError>> stopped;
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  EXPECT_FALSE(stopped->has_value());
  EXPECT_TRUE(output->stop_errors.empty());
}

// The stream keeps its picture between grabs and takes from the server only the rows that
// changed, and those it drew the pointer over: a small change costs the server what it covers,
// and the picture stays whole, with no pointer left behind where it was.
TEST_F(CaptureX11Test, AChangeIsGrabbedAsItsRowsAndThePictureStaysWhole) {
  XWarpPointer(client_->display(), None, client_->root(), 0, 0, 0, 0, kRegionX + 600, kRegionY + 400);
  client_->sync();
  auto output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started;
  auto stream = startStream(output, started, /*shows_cursor=*/true);
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::idle) == 1; }));
  EXPECT_EQ(stream->statistics().grabbed_rows, 720u);  // the first picture is taken whole
  auto brightest = [](const platform::PixelBuffer& frame, int left, int top) {
    int best = 0;
    for (int y = top; y < top + 30; ++y)
      for (int x = left; x < left + 30; ++x) best = std::max<int>(best, frame.yPlane()[y * frame.yStride() + x]);
    return best;
  };
  ASSERT_GT(brightest(*output->lastPicture(), 595, 395), 200);  // the pointer's white outline

  // A band of 20 rows changes: those rows are taken, and the pointer's, no others.
  auto rows_before = stream->statistics().grabbed_rows;
  auto frames_before = output->count(FrameStatus::complete);
  client_->fillRectangle(background_, 40, 600, 300, 20, 0xff0000);
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) > frames_before; }));
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::idle) == 2; }));
  EXPECT_LE(stream->statistics().grabbed_rows - rows_before, 20u + 64u) << "more than the change was grabbed";
  auto picture = output->lastPicture();
  expectColour(*picture, 100, 610, kRedY, kRedU, kRedV);  // the new band
  expectColour(*picture, 120, 70, kRedY, kRedU, kRedV);   // what was there before, kept
  expectColour(*picture, 400, 610, kBlackY, kNeutralChroma, kNeutralChroma);
  EXPECT_GT(brightest(*picture, 595, 395), 200);

  // The pointer moves with nothing else changing: it is drawn at its new place only.
  rows_before = stream->statistics().grabbed_rows;
  frames_before = output->count(FrameStatus::complete);
  XWarpPointer(client_->display(), None, client_->root(), 0, 0, 0, 0, kRegionX + 900, kRegionY + 150);
  client_->sync();
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) > frames_before; }));
  picture = output->lastPicture();
  EXPECT_EQ(brightest(*picture, 595, 395), kBlackY) << "the pointer was left behind";
  EXPECT_GT(brightest(*picture, 895, 145), 200);
  expectColour(*picture, 100, 610, kRedY, kRedU, kRedV);
  EXPECT_LE(stream->statistics().grabbed_rows - rows_before, 64u);

  std::optional<std::optional<CapturePlatformError>> stopped;
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
}

// A session stops capture and starts it again at once (with the pointer drawn in, then without):
// the new stream takes over the connection the stopped one left, whose shared image the server
// already has in hand, and takes its first picture whole, as the screen is now.
TEST_F(CaptureX11Test, ANewStreamTakesOverTheConnectionTheStoppedOneLeft) {
  const auto sockets_before = openSockets();
  const auto streamSockets = [&] {
    std::set<std::string> sockets;
    std::ranges::set_difference(openSockets(), sockets_before, std::inserter(sockets, sockets.end()));
    return sockets;
  };
  auto first_output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started;
  auto first = startStream(first_output, started);
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return first_output->count(FrameStatus::complete) >= 1; }));
  const auto first_sockets = streamSockets();
  ASSERT_EQ(first_sockets.size(), 1u) << "the stream's own connection";
  std::optional<std::optional<CapturePlatformError>> stopped;
  first->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  first.reset();
  client_->fillRectangle(background_, 40, 600, 300, 20, 0xff0000);
  client_->sync();

  auto second_output = std::make_shared<RecordingOutput>();
  started.reset();
  auto second = startStream(second_output, started);
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return second_output->count(FrameStatus::complete) >= 1; }));
  EXPECT_EQ(streamSockets(), first_sockets) << "the new stream opened a connection of its own";
  const auto picture = second_output->lastPicture();
  expectColour(*picture, 100, 610, kRedY, kRedU, kRedV);  // drawn between the two streams
  expectColour(*picture, 120, 70, kRedY, kRedU, kRedV);
  expectColour(*picture, 400, 610, kBlackY, kNeutralChroma, kNeutralChroma);

  second->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  second.reset();
  CaptureStreamX11::waitForStoppedThreads();
  EXPECT_TRUE(streamSockets().empty()) << "the kept connection outlived the wait for stopped streams";
}

// The server reports a change only when the damage region goes from empty to non-empty. A
// stream that takes over a kept connection empties the region that connection kept; a change
// drawn right then (here forced into that moment by the take-over hook) is reported once, and
// no report follows until the region is emptied again. With a client drawing all along, each
// of 50 restarts on the kept connection goes on showing new pictures at once.
TEST_F(CaptureX11Test, EveryRestartOnTheKeptConnectionGoesOnShowingNewPictures) {
  constexpr int kRestarts = 50;
  constexpr auto kNewPicturesWithin = std::chrono::milliseconds(200);
  // Each client is used on one thread only: the drawing one on the drawer, the hook's on the
  // capture thread.
  X11TestClient drawing(server_->displayName());
  X11TestClient at_take_over(server_->displayName());
  std::atomic<int> take_overs{0};
  CaptureStreamX11::setTakeOverHookForTesting([&](Display*) {
    at_take_over.fillRectangle(background_, 600, 100, 80, 80, 0x40c040 + take_overs.fetch_add(1));
    at_take_over.sync();  // drawn before the stream goes on
  });
  struct HookCleanup {
    ~HookCleanup() { CaptureStreamX11::setTakeOverHookForTesting({}); }
  } hook_cleanup;
  test_support::DrawingLoop drawer(
      [&](unsigned long colour) {
        drawing.fillRectangle(background_, 200 + static_cast<int>(colour % 8) * 40, 400, 40, 40, colour * 0x10305);
        drawing.sync();
      },
      std::chrono::milliseconds(4));

  int late = 0;
  std::string late_restarts;
  for (int restart = 0; restart < kRestarts; ++restart) {
    auto output = std::make_shared<RecordingOutput>();
    std::optional<std::optional<CapturePlatformError>> started;
    auto stream = startStream(output, started);
    ASSERT_EQ(*started, std::nullopt);
    ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) >= 1; }));
    // The first picture is taken whole whatever was reported; the next shows the drawing goes on.
    const auto first = *output->pictureTime(0);
    waitUntil(loop_, [&] {
      return output->count(FrameStatus::complete) >= 2 ||
             std::chrono::steady_clock::now() - first > 2 * kNewPicturesWithin;
    });
    const auto next = output->pictureTime(1);
    if (!next || *next - first > kNewPicturesWithin) {
      ++late;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          next.value_or(std::chrono::steady_clock::now()) - first);
      late_restarts += " " + std::to_string(restart) + " (" + std::to_string(waited.count()) + " ms" +
                       (next ? ")" : ", none)");
    }
    std::optional<std::optional<CapturePlatformError>> stopped;
    stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
    ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  }
  EXPECT_EQ(take_overs, kRestarts - 1) << "every stream after the first takes over the kept connection";
  EXPECT_EQ(late, 0) << "restarts without new pictures within 200 ms:" << late_restarts;
}

// A report lost some other way (here taken off the stream's connection as it takes the
// connection over, right after the server sent it) stops no picture: the stream empties the
// region itself when it starts, and the server reports the next change again.
TEST_F(CaptureX11Test, AReportLostAsAStreamTakesOverStopsNoPicture) {
  auto first_output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started, stopped;
  auto first = startStream(first_output, started);
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return first_output->count(FrameStatus::complete) >= 1; }));
  first->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  first.reset();

  X11TestClient at_take_over(server_->displayName());
  CaptureStreamX11::setTakeOverHookForTesting([&](Display* capture_connection) {
    at_take_over.fillRectangle(background_, 40, 600, 300, 20, 0x0000ff);
    at_take_over.sync();
    XSync(capture_connection, True);  // the report of that drawing is gone
  });
  struct Cleanup {
    ~Cleanup() { CaptureStreamX11::setTakeOverHookForTesting({}); }
  } cleanup;
  auto output = std::make_shared<RecordingOutput>();
  started.reset();
  auto stream = startStream(output, started);
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) >= 1; }));
  client_->fillRectangle(background_, 40, 300, 300, 20, 0xff0000);
  client_->sync();
  EXPECT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) >= 2; }, 0.5));
  expectColour(*output->lastPicture(), 100, 310, kRedY, kRedU, kRedV);

  stopped.reset();
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
}

// A receiver that lost the picture has the stream take it anew, although nothing changed: the
// picture it gets is the screen's as it is now, not the last one grabbed.
TEST_F(CaptureX11Test, AGrabAnewDeliversTheWholePictureOfAStillScreen) {
  auto output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started;
  auto stream = startStream(output, started);
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::idle) == 1; }));
  const auto rows = stream->statistics().grabbed_rows;
  for (int request = 1; request <= 3; ++request) {
    stream->grabAnew();
    ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) == 1u + request; }));
  }
  EXPECT_EQ(stream->statistics().grabbed_rows - rows, 3u * 720u);
  expectColour(*output->lastPicture(), 120, 70, kRedY, kRedU, kRedV);
  // Nothing more than asked for.
  const auto ticks = stream->statistics().ticks;
  ASSERT_TRUE(waitUntil(loop_, [&] { return stream->statistics().ticks >= ticks + 20; }));
  EXPECT_EQ(output->count(FrameStatus::complete), 4u);

  std::optional<std::optional<CapturePlatformError>> stopped;
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
}

// A picture drawn in a burst of requests (here four, over about a millisecond) is grabbed
// once, after its last request, not in halves: a screen costs as many encodes as it shows
// pictures.
TEST_F(CaptureX11Test, APictureDrawnInSeveralRequestsIsGrabbedOnce) {
  auto output = std::make_shared<RecordingOutput>();
  std::optional<std::optional<CapturePlatformError>> started;
  auto stream = startStream(output, started);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::idle) == 1; }));
  const auto before = output->count(FrameStatus::complete);

  constexpr int kPictures = 40;
  // Pictures whose parts this test itself drew with a pause between them as long as the one after
  // which the stream takes a picture for finished (a busy machine's sleep or round trip): those may
  // rightly be grabbed in parts.
  constexpr auto kPause = std::chrono::microseconds(1500);
  int paused = 0;
  for (int picture = 0; picture < kPictures; ++picture) {
    auto last = std::chrono::steady_clock::now();
    bool paused_within = false;
    for (int part = 0; part < 4; ++part) {
      client_->fillRectangle(background_, 200 + part * 100, 300, 90, 90, picture % 2 ? 0xffffff : 0x3050c0);
      const auto now = std::chrono::steady_clock::now();
      paused_within = paused_within || (part > 0 && now - last >= kPause);
      last = now;
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    paused += paused_within ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  ASSERT_TRUE(waitUntil(loop_, [&] { return std::chrono::steady_clock::now() > settled; }));
  const auto grabbed = output->count(FrameStatus::complete) - before;
  EXPECT_GE(grabbed, static_cast<std::size_t>(kPictures));
  EXPECT_LE(grabbed, static_cast<std::size_t>(kPictures + kPictures / 4 + 3 * paused))
      << "pictures grabbed in parts (" << paused << " drawn with a pause within)";

  std::optional<std::optional<CapturePlatformError>> stopped;
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
}

// The interface reads the displays' bounds and sizes in its bindings and lists the content on
// its own thread: none of it waits for a server that is slow to answer (here one held still).
TEST_F(CaptureX11Test, NoQuestionWaitsForTheServer) {
  std::optional<CaptureResult<ShareableContent>> content;
  const auto ask = [&] {
    EXPECT_EQ(source_->displayBounds(display_id_), (core::DesktopRect{kRegionX, kRegionY, 1280, 720}));
    EXPECT_EQ(source_->currentModePixelSize(display_id_), (core::IntSize{1280, 720}));
    source_->fetchShareableContent([&](CaptureResult<ShareableContent> result) { content = std::move(result); });
  };
  EXPECT_TRUE(test_support::returnsWhileServerStopped(*server_, ask));
  ASSERT_TRUE(waitUntil(loop_, [&] { return content.has_value(); }));
  const auto* listed = std::get_if<ShareableContent>(&*content);
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(std::any_of(listed->displays.begin(), listed->displays.end(),
                          [&](const CaptureDisplay& display) { return display.display_id == display_id_; }));
}

// A monitor that another client defines is announced to nobody: it is seen from the next
// questions on, and so is its going.
TEST_F(CaptureX11Test, AMonitorDefinedLaterIsSeenByTheNextQuestions) {
  const auto id = static_cast<std::uint32_t>(XInternAtom(client_->display(), "KVLATER", False));
  ASSERT_EQ(source_->displayBounds(id), core::DesktopRect{});
  client_->setMonitor("KVLATER", 0, 0, 200, 100);
  EXPECT_TRUE(waitUntil(loop_, [&] { return source_->displayBounds(id) == core::DesktopRect{0, 0, 200, 100}; }));
  EXPECT_EQ(source_->currentModePixelSize(id), (core::IntSize{200, 100}));
  client_->deleteMonitor("KVLATER");
  EXPECT_TRUE(waitUntil(loop_, [&] { return source_->displayBounds(id) == core::DesktopRect{}; }));
}

// A stream is started from the interface thread without waiting for the server (here one held
// still); it completes once the capture thread has opened its connection.
TEST_F(CaptureX11Test, AStreamStartsWithoutWaitingForTheServer) {
  auto output = std::make_shared<RecordingOutput>();
  const StreamConfiguration configuration{
      .width = 1280, .height = 720, .minimum_frame_interval = 1.0 / 120, .shows_cursor = false};
  auto stream = CaptureStreamX11::create(loop_, server_->displayName(), {kRegionX, kRegionY, 1280, 720},
                                         configuration, output);
  std::optional<std::optional<CapturePlatformError>> started, stopped;
  EXPECT_TRUE(test_support::returnsWhileServerStopped(
      *server_, [&] { stream->start([&](std::optional<CapturePlatformError> error) { started = error; }); }));
  ASSERT_TRUE(waitUntil(loop_, [&] { return started.has_value(); }));
  EXPECT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) >= 1; }));
  stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
  ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  EXPECT_EQ(*stopped, std::nullopt);
}

// A stream is stopped from the interface thread while its thread waits on the server (here one
// held still: the thread's closing of its connection waits for it). The stop returns and
// completes while the server is still held; no frame reaches the output past it, and the
// stream and its output may go at once. Once the server goes on, the thread closes its
// connection and ends, and the stream goes with it.
TEST_F(CaptureX11Test, AStreamStopsWithoutWaitingForTheServer) {
  auto output = std::make_shared<RecordingOutput>();
  const auto sockets_before = openSockets();
  std::optional<std::optional<CapturePlatformError>> started, stopped;
  auto stream = startStream(output, started);
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(*started, std::nullopt);
  ASSERT_TRUE(waitUntil(loop_, [&] { return output->count(FrameStatus::complete) >= 1; }));
  std::set<std::string> stream_sockets;
  std::ranges::set_difference(openSockets(), sockets_before, std::inserter(stream_sockets, stream_sockets.end()));
  ASSERT_EQ(stream_sockets.size(), 1u) << "the stream's own connection";

  std::size_t delivered_at_stop = 0;
  EXPECT_TRUE(test_support::returnsWhileServerStopped(*server_, [&] {
    stream->stop([&](std::optional<CapturePlatformError> error) { stopped = error; });
    delivered_at_stop = output->delivered();
    ASSERT_TRUE(waitUntil(loop_, [&] { return stopped.has_value(); }));
  })) << "the stop waited for the server";
  EXPECT_EQ(*stopped, std::nullopt);
  std::weak_ptr<CaptureStreamX11> gone = stream;
  stream.reset();

  CaptureStreamX11::waitForStoppedThreads();
  EXPECT_FALSE(openSockets().contains(*stream_sockets.begin())) << "the stream's connection is still open";
  EXPECT_EQ(output->delivered(), delivered_at_stop) << "a frame reached the output after the stop";
  EXPECT_TRUE(waitUntil(loop_, [&] { return gone.expired(); })) << "the stream outlived its thread";
}

TEST(CaptureX11LostServerTest, AServerThatGoesAwayStopsTheStreamWithTheErrorText) {
  auto server = XvfbServer::start({640, 480, {}});
  platform::ManualRunLoop loop;
  auto source = CaptureSourceX11::open(loop, server->displayName());
  ASSERT_NE(source, nullptr);
  DisplayCapture capture(loop, source);
  std::vector<std::string> errors;
  capture.on_error = [&](const std::string& message) { errors.push_back(message); };

  std::optional<CaptureResult<std::vector<CaptureDisplay>>> displays;
  capture.availableDisplays([&](auto result) { displays = std::move(result); });
  ASSERT_TRUE(waitUntil(loop, [&] { return displays.has_value(); }));
  const auto& list = std::get<std::vector<CaptureDisplay>>(*displays);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].frame, (core::DesktopRect{0, 0, 640, 480}));

  std::optional<DisplayCapture::StartResult> result;
  capture.start(list[0].display_id, core::StreamProfile::full_hd(60), core::StreamScale::balanced, 1, {}, false,
                [&](DisplayCapture::StartResult r) { result = std::move(r); });
  ASSERT_TRUE(waitUntil(loop, [&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<core::DisplayGeometry>(*result));

  server.reset();
  ASSERT_TRUE(waitUntil(loop, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "Screen capture stopped. Check Screen Recording permission and the selected display.");
  capture.stop();
  loop.runPending();
  CaptureStreamX11::waitForStoppedThreads();
}

}  // namespace
}  // namespace kv::machine
