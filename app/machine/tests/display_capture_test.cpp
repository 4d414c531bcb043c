#include "app/machine/display_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "platform/manual_run_loop.h"
#include "testing/log_capture.h"

namespace kv::machine {
namespace {

using Failure = DisplayCapture::StartFailure;

constexpr std::uint32_t kDisplay = 7;

class DisplayCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source->content.displays = {{kDisplay, {0, 0, 1280, 720}}, {9, {1280, 0, 800, 600}}};
    source->bounds[kDisplay] = {0, 0, 1280, 720};
    source->bounds[9] = {1280, 0, 800, 600};
    capture.setOnFrame([this](platform::PixelBufferRef frame, std::int64_t ts) {
      frames.push_back(frame);
      timestamps.push_back(ts);
    });
    capture.on_error = [this](const std::string& message) { errors.push_back(message); };
  }

  // Starts and returns a slot that receives the result once the loop has run.
  std::shared_ptr<std::optional<DisplayCapture::StartResult>> start(
      std::uint32_t display = kDisplay, core::StreamProfile profile = core::StreamProfile::full_hd(60),
      core::StreamScale scale = core::StreamScale::balanced, std::vector<std::uint32_t> excluded = {},
      bool shows_cursor = true) {
    auto slot = std::make_shared<std::optional<DisplayCapture::StartResult>>();
    capture.start(display, profile, scale, 42, std::move(excluded), shows_cursor,
                  [slot](DisplayCapture::StartResult result) { *slot = std::move(result); });
    return slot;
  }

  static const core::DisplayGeometry* geometryOf(const std::optional<DisplayCapture::StartResult>& result) {
    return result ? std::get_if<core::DisplayGeometry>(&*result) : nullptr;
  }
  static std::optional<Failure::Kind> failureOf(const std::optional<DisplayCapture::StartResult>& result) {
    if (!result) return std::nullopt;
    if (auto* failure = std::get_if<Failure>(&*result)) return failure->kind;
    return std::nullopt;
  }

  static platform::PixelBufferRef frame() { return std::make_shared<platform::PixelBuffer>(4, 4); }

  platform::ManualRunLoop loop;
  std::shared_ptr<FakeCaptureSource> source = std::make_shared<FakeCaptureSource>(loop);
  DisplayCapture capture{loop, source};
  std::vector<platform::PixelBufferRef> frames;
  std::vector<std::int64_t> timestamps;
  std::vector<std::string> errors;
};

struct GeometryRow {
  const char* name;
  core::DesktopRect bounds;
  std::optional<core::IntSize> mode;
  core::StreamProfile profile;
  core::StreamScale scale;
  std::int64_t pixel_width, pixel_height;
  double scale_factor;
};

TEST_F(DisplayCaptureTest, StartReturnsTheGeometryOfTheOutputSizeRule) {
  const std::vector<GeometryRow> rows = {
      {"1280x720 at balanced stays native", {0, 0, 1280, 720}, std::nullopt, core::StreamProfile::full_hd(60),
       core::StreamScale::balanced, 1280, 720, 1.0},
      {"retina panel at balanced", {-1512, 40, 1512, 982}, core::IntSize{3024, 1964}, core::StreamProfile::maximum(60),
       core::StreamScale::balanced, 2268, 1472, 2.0},
      {"retina panel at standard", {0, 0, 1512, 982}, core::IntSize{3024, 1964}, core::StreamProfile::maximum(60),
       core::StreamScale::standard, 1512, 982, 2.0},
      {"4K capped by the 1080p profile", {0, 0, 3840, 2160}, std::nullopt, core::StreamProfile::full_hd(60),
       core::StreamScale::native, 1920, 1080, 1.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source->content.displays = {{kDisplay, row.bounds}};
    source->bounds[kDisplay] = row.bounds;
    source->mode_sizes.clear();
    if (row.mode) source->mode_sizes[kDisplay] = *row.mode;

    auto result = start(kDisplay, row.profile, row.scale);
    loop.runPending();
    const auto* geometry = geometryOf(*result);
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->display_id, kDisplay);
    EXPECT_EQ(geometry->logical_bounds, row.bounds);
    EXPECT_EQ(geometry->pixel_width, row.pixel_width);
    EXPECT_EQ(geometry->pixel_height, row.pixel_height);
    EXPECT_DOUBLE_EQ(geometry->scale, row.scale_factor);
    EXPECT_EQ(geometry->revision, 42u);
    const auto& configuration = source->streams.back()->configuration;
    EXPECT_EQ(configuration.width, row.pixel_width);
    EXPECT_EQ(configuration.height, row.pixel_height);
  }
}

TEST_F(DisplayCaptureTest, TheStreamIsConfiguredFromTheProfileAndTheCursorChoice) {
  struct Row {
    std::int64_t fps;
    bool shows_cursor;
    double interval;
  };
  // Rates outside the accepted 1...120 are kept within it rather than dividing by zero.
  const std::vector<Row> rows = {{60, true, 1.0 / 60}, {120, false, 1.0 / 120}, {0, true, 1.0}, {-5, true, 1.0},
                                 {500, true, 1.0 / 120}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fps);
    auto profile = core::StreamProfile::full_hd(60);
    profile.target_fps = row.fps;
    auto result = start(kDisplay, profile, core::StreamScale::balanced, {}, row.shows_cursor);
    loop.runPending();
    ASSERT_NE(geometryOf(*result), nullptr);
    const auto& stream = *source->streams.back();
    EXPECT_DOUBLE_EQ(stream.configuration.minimum_frame_interval, row.interval);
    EXPECT_EQ(stream.configuration.queue_depth, 3);
    EXPECT_EQ(stream.configuration.shows_cursor, row.shows_cursor);
    EXPECT_EQ(stream.filter.display.display_id, kDisplay);
    EXPECT_TRUE(stream.running);
  }
}

TEST_F(DisplayCaptureTest, StartFailuresAreReportedAndLeaveNothingRunning) {
  struct Row {
    const char* name;
    std::function<void(FakeCaptureSource&)> arrange;
    Failure::Kind kind;
  };
  const std::vector<Row> rows = {
      {"display not among the shareable ones", [](FakeCaptureSource& s) { s.content.displays = {{9, {}}}; },
       Failure::Kind::unavailable},
      {"zero-sized bounds", [](FakeCaptureSource& s) { s.bounds[kDisplay] = {0, 0, 0, 720}; },
       Failure::Kind::unavailable},
      {"bounds that are not numbers",
       [](FakeCaptureSource& s) { s.bounds[kDisplay] = {0, 0, std::nan(""), 720}; }, Failure::Kind::unavailable},
      {"content cannot be fetched", [](FakeCaptureSource& s) { s.fetch_error = CapturePlatformError{"denied"}; },
       Failure::Kind::platform},
      {"output refused", [](FakeCaptureSource& s) { s.create_error = CapturePlatformError{"no output"}; },
       Failure::Kind::platform},
      {"stream does not start", [](FakeCaptureSource& s) { s.start_error = CapturePlatformError{"no start"}; },
       Failure::Kind::platform},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto source_for_row = std::make_shared<FakeCaptureSource>(loop);
    source_for_row->content.displays = {{kDisplay, {0, 0, 1280, 720}}};
    source_for_row->bounds[kDisplay] = {0, 0, 1280, 720};
    row.arrange(*source_for_row);
    DisplayCapture fresh(loop, source_for_row);
    std::optional<DisplayCapture::StartResult> result;
    fresh.start(kDisplay, core::StreamProfile::full_hd(60), core::StreamScale::balanced, 1, {}, true,
                [&](DisplayCapture::StartResult r) { result = std::move(r); });
    loop.runPending();
    EXPECT_EQ(failureOf(result), row.kind);
    EXPECT_FALSE(fresh.isRunning());
    for (const auto& stream : source_for_row->streams) EXPECT_FALSE(stream->running);
  }
}

TEST_F(DisplayCaptureTest, TheUnavailableErrorHasItsSentence) {
  EXPECT_EQ((Failure{Failure::Kind::unavailable, ""}.description()), "The selected display is no longer available.");
  EXPECT_TRUE((Failure{Failure::Kind::unavailable, ""}.isCaptureError()));
  EXPECT_FALSE((Failure{Failure::Kind::platform, "x"}.isCaptureError()));
}

TEST_F(DisplayCaptureTest, CompletionNeverRunsInsideStart) {
  source->content.displays = {};  // fails as fast as it can
  auto result = start();
  EXPECT_FALSE(result->has_value());
  loop.runPending();
  EXPECT_EQ(failureOf(*result), Failure::Kind::unavailable);
}

TEST_F(DisplayCaptureTest, AStartOvertakenWhileTheOldStreamStopsIsCancelled) {
  auto first = start();
  loop.runPending();
  ASSERT_NE(geometryOf(*first), nullptr);
  auto old_stream = source->streams.at(0);
  old_stream->hold_stops = true;

  auto overtaken = start();  // waits for the old stream to stop
  loop.runPending();
  auto winner = start(9);
  loop.runPending();
  old_stream->releaseHeldStops();
  loop.runPending();

  EXPECT_EQ(failureOf(*overtaken), Failure::Kind::cancelled);
  ASSERT_NE(geometryOf(*winner), nullptr);
  EXPECT_EQ(geometryOf(*winner)->display_id, 9u);
  ASSERT_EQ(source->streams.size(), 2u);
  EXPECT_FALSE(old_stream->running);
  EXPECT_TRUE(source->streams[1]->running);
  EXPECT_TRUE(capture.isRunning());
}

TEST_F(DisplayCaptureTest, AStopWhileTheContentIsFetchedCancelsTheStart) {
  auto result = start();
  capture.stop();
  loop.runPending();
  EXPECT_EQ(failureOf(*result), Failure::Kind::cancelled);
  EXPECT_TRUE(source->streams.empty());
}

TEST_F(DisplayCaptureTest, AStreamStartedForAnOvertakenStartIsStoppedAgain) {
  source->hold_starts = true;
  auto result = start();
  loop.runPending();
  ASSERT_EQ(source->streams.size(), 1u);
  auto stream = source->streams[0];
  capture.stop();
  loop.runPending();
  stream->releaseHeldStart();
  loop.runPending();
  EXPECT_EQ(failureOf(*result), Failure::Kind::cancelled);
  EXPECT_FALSE(stream->running);
  EXPECT_FALSE(capture.isRunning());
}

TEST_F(DisplayCaptureTest, AFailedStartThatWasOvertakenLeavesTheNewerStartAlone) {
  source->hold_starts = true;
  source->start_error = CapturePlatformError{"refused"};
  auto failing = start();
  loop.runPending();
  auto failing_stream = source->streams.at(0);

  source->hold_starts = false;
  source->start_error.reset();
  auto winner = start(9);
  loop.runPending();
  ASSERT_NE(geometryOf(*winner), nullptr);

  failing_stream->releaseHeldStart();
  loop.runPending();
  EXPECT_EQ(failureOf(*failing), Failure::Kind::platform);
  EXPECT_TRUE(capture.isRunning());
  EXPECT_TRUE(source->streams.at(1)->running);
}

TEST_F(DisplayCaptureTest, CompleteFramesReachOnFrameWithTheirTimeInNanoseconds) {
  auto result = start();
  loop.runPending();
  auto stream = source->streams.at(0);
  auto picture = frame();
  stream->emitFrame(picture, 12.5);
  loop.runPending();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], picture);
  EXPECT_EQ(timestamps[0], 12'500'000'000);
}

TEST_F(DisplayCaptureTest, AGrabAnewReachesOnlyTheRunningStream) {
  capture.grabAnew();  // nothing runs: nothing to ask
  auto result = start();
  loop.runPending();
  auto first = source->streams.at(0);
  capture.grabAnew();
  EXPECT_EQ(first->grab_anew_calls, 1);
  start();
  loop.runPending();
  capture.grabAnew();
  EXPECT_EQ(first->grab_anew_calls, 1);
  EXPECT_EQ(source->streams.at(1)->grab_anew_calls, 1);
  capture.stop();
  capture.grabAnew();
  EXPECT_EQ(source->streams.at(1)->grab_anew_calls, 1);
}

TEST_F(DisplayCaptureTest, SamplesThatAreNotCompleteScreenFramesAreDropped) {
  struct Row {
    const char* name;
    std::function<void(CaptureSample&)> spoil;
  };
  const std::vector<Row> rows = {
      {"audio", [](CaptureSample& s) { s.type = CaptureOutputType::audio; }},
      {"microphone", [](CaptureSample& s) { s.type = CaptureOutputType::microphone; }},
      {"invalid", [](CaptureSample& s) { s.is_valid = false; }},
      {"no status", [](CaptureSample& s) { s.status.reset(); }},
      {"idle (static screen)", [](CaptureSample& s) { s.status = FrameStatus::idle; }},
      {"blank", [](CaptureSample& s) { s.status = FrameStatus::blank; }},
      {"suspended", [](CaptureSample& s) { s.status = FrameStatus::suspended; }},
      {"started", [](CaptureSample& s) { s.status = FrameStatus::started; }},
      {"stopped", [](CaptureSample& s) { s.status = FrameStatus::stopped; }},
      {"no image", [](CaptureSample& s) { s.image.reset(); }},
      {"time not a number", [](CaptureSample& s) { s.presentation_seconds = std::nan(""); }},
      {"infinite time", [](CaptureSample& s) { s.presentation_seconds = std::numeric_limits<double>::infinity(); }},
      {"nanoseconds beyond 64 bits", [](CaptureSample& s) { s.presentation_seconds = 1e10; }},
  };
  auto result = start();
  loop.runPending();
  auto stream = source->streams.at(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureSample sample;
    sample.status = FrameStatus::complete;
    sample.image = frame();
    sample.presentation_seconds = 1;
    row.spoil(sample);
    stream->emit(sample);
    loop.runPending();
    EXPECT_TRUE(frames.empty());
  }
}

TEST_F(DisplayCaptureTest, FramesOfThePreviousStreamAreDroppedOnceANewOneIsActive) {
  auto first = start();
  loop.runPending();
  auto old_stream = source->streams.at(0);
  auto second = start(9);
  loop.runPending();
  ASSERT_NE(geometryOf(*second), nullptr);
  old_stream->emitFrame(frame(), 1);
  loop.runPending();
  EXPECT_TRUE(frames.empty());
  source->streams.at(1)->emitFrame(frame(), 2);
  loop.runPending();
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(DisplayCaptureTest, StopWhileADeliveryIsQueuedDeliversNothing) {
  auto result = start();
  loop.runPending();
  auto stream = source->streams.at(0);
  stream->emitFrame(frame(), 1);
  capture.stop();
  loop.runPending();
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(stream->running);
  EXPECT_FALSE(capture.isRunning());
}

TEST_F(DisplayCaptureTest, OnlyTheCurrentStreamStoppingByItselfRaisesOnError) {
  test_support::LogCapture log;
  auto first = start();
  loop.runPending();
  auto replaced = source->streams.at(0);
  auto second = start(9);
  loop.runPending();
  replaced->reportStopped("the old one went");
  loop.runPending();
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(log.contains("the old one went"));

  source->streams.at(1)->reportStopped("the display could not be read");
  loop.runPending();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Screen capture stopped. Check Screen Recording permission and the selected display.");
  // The stream's own reason is kept in the log.
  EXPECT_TRUE(log.contains("capture: the capture stream stopped by itself: the display could not be read"));
  EXPECT_TRUE(capture.isRunning());  // the owner decides what to do

  capture.stop();
  source->streams.at(1)->reportStopped();
  loop.runPending();
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(DisplayCaptureTest, AWindowToLeaveOutThatNeverShowsUpIsAwaitedTenTimes) {
  source->content.windows = {{100}, {200}};
  auto result = start(kDisplay, core::StreamProfile::full_hd(60), core::StreamScale::balanced, {200, 300});
  loop.runPending();
  EXPECT_EQ(source->fetch_count, 1);
  for (int i = 0; i < 9; ++i) loop.advance(0.1);
  EXPECT_FALSE(result->has_value());
  loop.advance(0.1);
  EXPECT_EQ(source->fetch_count, 11);
  ASSERT_NE(geometryOf(*result), nullptr);
  const auto& excluded = source->streams.at(0)->filter.excluded_windows;
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].window_id, 200u);
}

TEST_F(DisplayCaptureTest, AWindowToLeaveOutThatShowsUpLateIsWaitedFor) {
  source->content_for_fetch = [](int index) {
    ShareableContent content;
    content.displays = {{kDisplay, {0, 0, 1280, 720}}};
    if (index >= 2) content.windows = {{300}};
    return content;
  };
  auto result = start(kDisplay, core::StreamProfile::full_hd(60), core::StreamScale::balanced, {300});
  loop.runPending();
  loop.advance(0.1);
  EXPECT_FALSE(result->has_value());
  loop.advance(0.1);
  EXPECT_EQ(source->fetch_count, 3);
  ASSERT_NE(geometryOf(*result), nullptr);
  ASSERT_EQ(source->streams.at(0)->filter.excluded_windows.size(), 1u);
}

TEST_F(DisplayCaptureTest, AvailableDisplaysAreTheShareableOnesInOrder) {
  std::optional<CaptureResult<std::vector<CaptureDisplay>>> listed;
  capture.availableDisplays([&](auto result) { listed = std::move(result); });
  loop.runPending();
  ASSERT_TRUE(listed.has_value());
  const auto& displays = std::get<std::vector<CaptureDisplay>>(*listed);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].display_id, kDisplay);
  EXPECT_EQ(displays[1].display_id, 9u);

  source->fetch_error = CapturePlatformError{"denied"};
  capture.availableDisplays([&](auto result) { listed = std::move(result); });
  loop.runPending();
  EXPECT_EQ(std::get<CapturePlatformError>(*listed).message, "denied");
}

TEST_F(DisplayCaptureTest, DisplayPixelSizePrefersTheCurrentMode) {
  struct Row {
    std::optional<core::IntSize> mode;
    core::DesktopRect bounds;
    core::IntSize expected;
  };
  const std::vector<Row> rows = {
      {core::IntSize{3024, 1964}, {0, 0, 1512, 982}, {3024, 1964}},
      {core::IntSize{0, 1964}, {0, 0, 1512.9, 982.2}, {1512, 982}},
      {std::nullopt, {0, 0, 1280, 720}, {1280, 720}},
      {std::nullopt, {0, 0, std::nan(""), 1e300}, {0, 0}},
  };
  for (const auto& row : rows) {
    source->mode_sizes.clear();
    if (row.mode) source->mode_sizes[kDisplay] = *row.mode;
    EXPECT_EQ(capture.displayPixelSize(kDisplay, row.bounds), row.expected);
  }
}

TEST_F(DisplayCaptureTest, DestroyingTheCaptureStopsItsStreamAndDropsQueuedWork) {
  std::shared_ptr<FakeCaptureStream> stream;
  {
    DisplayCapture local(loop, source);
    local.start(kDisplay, core::StreamProfile::full_hd(60), core::StreamScale::balanced, 1, {}, true,
                [](DisplayCapture::StartResult) {});
    loop.runPending();
    stream = source->streams.at(0);
    stream->emitFrame(frame(), 1);
    stream->reportStopped();
  }
  EXPECT_NO_FATAL_FAILURE(loop.runPending());
}

}  // namespace
}  // namespace kv::machine
