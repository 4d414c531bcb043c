/*
 * Starts and stops the capture of one display as a chain of main-loop steps. start records a
 * StartRequest under a new generation and stops any old stream. fetchContentForStart then lists
 * shareable content, retrying while excluded windows are missing, and commitStart builds the
 * filter and configuration and creates the stream. finishStart reports the geometry. Each step
 * checks the liveness token and the generation, so a destroyed capture or a newer start or stop
 * ends the chain. Frames go from the stream's Output straight into the shared FrameMailbox, while
 * self-stops return through the main loop to handleStreamStopped.
 */
#include "app/machine/display_capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/checked_round.h"
#include "platform/log.h"

namespace kv::machine {
namespace {

// At most 10 extra fetches 0.1 s apart, so a missing window delays the start by about one second
// at most before capture goes ahead without excluding it.
constexpr int kExclusionAttempts = 10;
constexpr double kExclusionRetryDelay = 0.1;
constexpr int kQueueDepth = 3;
constexpr std::int64_t kMinFrameRate = 1;
constexpr std::int64_t kMaxFrameRate = 120;

// True for an empty list; otherwise every id must match some listed window.
bool containsAll(const ShareableContent& content, const std::vector<std::uint32_t>& window_ids) {
  return std::all_of(window_ids.begin(), window_ids.end(), [&](std::uint32_t id) {
    return std::any_of(content.windows.begin(), content.windows.end(),
                       [id](const CaptureWindow& window) { return window.window_id == id; });
  });
}

// Example: 1919.6 gives 1919; zero, negative, infinite, not-a-number and values beyond int64 give
// 0.
std::int64_t truncatedSize(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  return core::truncatedToInt64(value).value_or(0);
}

}  // namespace

std::string DisplayCapture::StartFailure::description() const {
  switch (kind) {
    case Kind::cancelled:
      return "The capture start was cancelled.";
    case Kind::unavailable:
      return kUnavailableDescription;
    case Kind::platform:
      return message;
  }
  // Reached only for a kind value outside the enumeration.
  return message;
}

// The stream's delegate. Lives as long as any stream that reports to it; reaches the capture
// only through tasks on the main loop that check that the capture still exists.
class DisplayCapture::Output : public CaptureStreamOutput {
 public:
  Output(platform::RunLoop& main_loop, std::shared_ptr<FrameMailbox> mailbox, DisplayCapture* owner,
         platform::Liveness::Token alive)
      : main_loop_(main_loop), mailbox_(std::move(mailbox)), owner_(owner), alive_(std::move(alive)) {}

  // Touches only the mailbox, never owner_, so it needs no liveness check; passing &stream lets
  // the mailbox hold back frames of a stream that is not the active one.
  void streamDidOutputSample(const CaptureStream& stream, CaptureSample sample) override {
    if (sample.type != CaptureOutputType::screen) return;
    if (!sample.is_valid) return;
    if (sample.status != FrameStatus::complete) return;  // idle, blank, ... or no status at all
    if (!sample.image) return;
    // Example: a sample presented at 1.5 s is posted with 1,500,000,000 ns; an infinite or too
    // large time drops the sample.
    const double nanoseconds = sample.presentation_seconds * 1'000'000'000.0;
    if (!std::isfinite(nanoseconds) || !core::fitsInt64(nanoseconds)) return;
    mailbox_->post(std::move(sample.image), static_cast<std::int64_t>(nanoseconds), &stream);
  }

  void streamDidStop(const std::shared_ptr<CaptureStream>& stream, const std::string& reason) override {
    // owner_ is a raw pointer and is only used after the token shows the capture still exists.
    main_loop_.post([owner = owner_, alive = alive_, stream, reason] {
      if (platform::Liveness::isAlive(alive)) owner->handleStreamStopped(stream, reason);
    });
  }

 private:
  platform::RunLoop& main_loop_;
  std::shared_ptr<FrameMailbox> mailbox_;
  DisplayCapture* owner_;
  platform::Liveness::Token alive_;
};

// Shared by every callback of one start; the fields after `completion` are filled in as the steps
// proceed, and `retry` holds the pending refetch.
struct DisplayCapture::StartRequest {
  platform::Generation::Token generation;
  std::uint32_t display_id = 0;
  core::StreamProfile profile;
  core::StreamScale stream_scale = core::StreamScale::default_scale;
  std::uint64_t geometry_revision = 0;
  std::vector<std::uint32_t> excluding_window_ids;
  bool shows_cursor = true;
  std::function<void(StartResult)> completion;
  ShareableContent content;
  core::DesktopRect bounds;
  core::IntSize native_size;
  core::IntSize output_size;
  platform::ScheduledTask retry;

  void fail(StartFailure::Kind kind, std::string message = {}) {
    // Exchanging the completion out makes it fire at most once; a later fail or success call finds
    // it empty and does nothing.
    if (auto done = std::exchange(completion, nullptr)) done(StartFailure{kind, std::move(message)});
  }
};

DisplayCapture::DisplayCapture(platform::RunLoop& main_loop, std::shared_ptr<CaptureSource> source)
    : main_loop_(main_loop),
      source_(std::move(source)),
      mailbox_(std::make_shared<FrameMailbox>(main_loop)) {
  // One delegate is created for the capture's whole life and handed to every stream it creates.
  output_ = std::make_shared<Output>(main_loop_, mailbox_, this, alive_.token());
}

DisplayCapture::~DisplayCapture() {
  // Ended first, so tasks already queued on the main loop find the capture gone, and the mailbox
  // drops any frame it still holds.
  alive_.end();
  mailbox_->reset();
  // Destroying the stream stops it; its capture thread is gone before this returns.
  stream_.reset();
}

void DisplayCapture::start(std::uint32_t display_id, const core::StreamProfile& profile,
                           core::StreamScale stream_scale, std::uint64_t geometry_revision,
                           std::vector<std::uint32_t> excluding_window_ids, bool shows_cursor,
                           std::function<void(StartResult)> completion) {
  auto request = std::make_shared<StartRequest>();
  // Advancing makes every earlier start in flight see that it is no longer current.
  request->generation = capture_generation_.advance();
  request->display_id = display_id;
  request->profile = profile;
  request->stream_scale = stream_scale;
  request->geometry_revision = geometry_revision;
  request->excluding_window_ids = std::move(excluding_window_ids);
  request->shows_cursor = shows_cursor;
  request->completion = std::move(completion);

  // stream_ is cleared at once, so isRunning() is false and no frame of the old stream is
  // delivered while the new one starts.
  auto previous = std::exchange(stream_, nullptr);
  mailbox_->reset();

  // Every path completes from the main loop, never inside start().
  if (!previous) {
    // Posted even with no old stream, so the completion is never called inside start().
    main_loop_.post([this, alive = alive_.token(), request] {
      if (platform::Liveness::isAlive(alive)) fetchContentForStart(request, 0);
    });
    return;
  }
  // The lambda holds `previous`, keeping the old stream alive until its stop has completed.
  previous->stop([this, alive = alive_.token(), request, previous](std::optional<CapturePlatformError>) {
    // An error from stopping the old stream does not matter: it is gone either way.
    if (platform::Liveness::isAlive(alive)) continueAfterOldStreamStopped(request);
  });
}

void DisplayCapture::continueAfterOldStreamStopped(std::shared_ptr<StartRequest> request) {
  // A start or stop made while the old stream was stopping has overtaken this one.
  if (!capture_generation_.isCurrent(request->generation)) {
    request->fail(StartFailure::Kind::cancelled);
    return;
  }
  fetchContentForStart(std::move(request), 0);
}

void DisplayCapture::fetchContentForStart(std::shared_ptr<StartRequest> request, int attempts_made) {
  source_->fetchShareableContent([this, alive = alive_.token(), request,
                                  attempts_made](CaptureResult<ShareableContent> result) {
    if (!platform::Liveness::isAlive(alive)) return;
    if (auto* error = std::get_if<CapturePlatformError>(&result)) {
      request->fail(StartFailure::Kind::platform, error->message);
      return;
    }
    request->content = std::move(std::get<ShareableContent>(result));
    // Windows to leave out may not be listed yet right after they open: look again a few
    // times before settling for what there is.
    if (!request->excluding_window_ids.empty() && attempts_made < kExclusionAttempts &&
        !containsAll(request->content, request->excluding_window_ids)) {
      // Example: windows not yet listed on the first fetch are looked for again at attempts 1, 2
      // and so on, up to attempt 10, which commits whatever is listed.
      request->retry = main_loop_.schedule(kExclusionRetryDelay, [this, alive, request, attempts_made] {
        if (platform::Liveness::isAlive(alive)) fetchContentForStart(request, attempts_made + 1);
      });
      return;
    }
    commitStart(request, std::move(request->content));
  });
}

void DisplayCapture::commitStart(std::shared_ptr<StartRequest> request, ShareableContent content) {
  // Checked again because fetching and retrying take main-loop turns in which a newer start or
  // stop may have come.
  if (!capture_generation_.isCurrent(request->generation)) {
    request->fail(StartFailure::Kind::cancelled);
    return;
  }
  const auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                    [&](const CaptureDisplay& d) { return d.display_id == request->display_id; });
  if (display == content.displays.end()) {
    request->fail(StartFailure::Kind::unavailable);
    return;
  }

  ContentFilter filter;
  filter.display = *display;
  // Only windows the content lists can be excluded; an id that never appeared is passed over
  // without failing the start.
  for (const auto& window : content.windows) {
    if (std::find(request->excluding_window_ids.begin(), request->excluding_window_ids.end(), window.window_id) !=
        request->excluding_window_ids.end()) {
      filter.excluded_windows.push_back(window);
    }
  }

  const core::DesktopRect bounds = source_->displayBounds(request->display_id);
  // Not greater than zero includes "not a number": such bounds cannot be captured either.
  if (!(bounds.width > 0) || !(bounds.height > 0) || !std::isfinite(bounds.width) || !std::isfinite(bounds.height) ||
      !std::isfinite(bounds.x) || !std::isfinite(bounds.y)) {
    request->fail(StartFailure::Kind::unavailable);
    return;
  }
  // Example: a display whose mode is 2880 × 1800 behind 1440 × 900 bounds gives native 2880 ×
  // 1800, while the profile and stream scale decide the output size.
  const core::IntSize native = displayPixelSize(request->display_id, bounds);
  const core::IntSize output =
      request->profile.outputSize(native.width, native.height, bounds.width, bounds.height, request->stream_scale);
  request->bounds = bounds;
  request->native_size = native;
  request->output_size = output;

  StreamConfiguration configuration;
  configuration.width = static_cast<int>(output.width);
  configuration.height = static_cast<int>(output.height);
  // A profile outside the accepted 1...120 fps would make the interval zero, negative or
  // meaningless; the capture keeps to the accepted range instead.
  const std::int64_t fps = std::clamp(request->profile.target_fps, kMinFrameRate, kMaxFrameRate);
  // Example: a profile asking 240 fps is held to 120 (interval about 0.0083 s), and one asking 0
  // gets 1 (interval 1 s).
  configuration.minimum_frame_interval = 1.0 / static_cast<double>(fps);
  configuration.queue_depth = kQueueDepth;
  configuration.shows_cursor = request->shows_cursor;

  auto created = source_->createStream(filter, configuration, output_);
  if (auto* error = std::get_if<CapturePlatformError>(&created)) {
    request->fail(StartFailure::Kind::platform, error->message);
    return;
  }
  auto stream = std::get<std::shared_ptr<CaptureStream>>(std::move(created));

  // A stream left here by an overtaken start has no owner any more: stop it rather than
  // leave it running.
  if (auto orphan = std::exchange(stream_, stream)) orphan->stop([orphan](std::optional<CapturePlatformError>) {});
  // Only frames of the new stream are accepted from here on; anything left from an earlier stream
  // is dropped.
  mailbox_->reset();
  mailbox_->setActiveStream(stream);

  stream->start([this, alive = alive_.token(), request, stream](std::optional<CapturePlatformError> error) {
    if (!platform::Liveness::isAlive(alive)) return;
    finishStart(request, stream, std::move(error));
  });
}

void DisplayCapture::finishStart(std::shared_ptr<StartRequest> request, std::shared_ptr<CaptureStream> stream,
                                 std::optional<CapturePlatformError> error) {
  // Only a current start may clear stream_ and the mailbox; otherwise they already belong to a
  // newer start.
  if (error) {
    if (capture_generation_.isCurrent(request->generation)) {
      stream_.reset();
      mailbox_->reset();
    }
    request->fail(StartFailure::Kind::platform, error->message);
    return;
  }
  if (!capture_generation_.isCurrent(request->generation)) {
    // The fields belong to the newer start; only this call's own stream is undone.
    stream->stop([stream](std::optional<CapturePlatformError>) {});
    request->fail(StartFailure::Kind::cancelled);
    return;
  }
  core::DisplayGeometry geometry;
  geometry.display_id = request->display_id;
  geometry.logical_bounds = request->bounds;
  geometry.pixel_width = request->output_size.width;
  geometry.pixel_height = request->output_size.height;
  // bounds.width is above 0 by commitStart's check; example: 2880 native pixels over 1440 logical
  // points give scale 2.
  geometry.scale = static_cast<double>(request->native_size.width) / request->bounds.width;
  geometry.revision = request->geometry_revision;
  if (auto done = std::exchange(request->completion, nullptr)) done(geometry);
}

void DisplayCapture::stop() {
  // Any start still in flight now ends with cancelled at its next generation check.
  capture_generation_.advance();
  auto previous = std::exchange(stream_, nullptr);
  mailbox_->reset();
  // The capture keeps no reference to the old stream after this point; the task's copy keeps it
  // alive until its stop completes.
  main_loop_.post([previous] {
    if (previous) previous->stop([previous](std::optional<CapturePlatformError>) {});
  });
}

void DisplayCapture::grabAnew() {
  if (stream_) stream_->grabAnew();
}

// Not tied to a generation: only destruction of the capture suppresses the result, and an empty
// completion is simply not called.
void DisplayCapture::availableDisplays(std::function<void(CaptureResult<std::vector<CaptureDisplay>>)> completion) {
  source_->fetchShareableContent(
      [alive = alive_.token(), completion = std::move(completion)](CaptureResult<ShareableContent> result) {
        if (!platform::Liveness::isAlive(alive) || !completion) return;
        if (auto* error = std::get_if<CapturePlatformError>(&result)) {
          completion(*error);
          return;
        }
        completion(std::move(std::get<ShareableContent>(result).displays));
      });
}

core::IntSize DisplayCapture::displayPixelSize(std::uint32_t display_id, const core::DesktopRect& bounds) {
  return pixelSize(source_->currentModePixelSize(display_id), bounds);
}

// Example: a mode of 0 × 0 with bounds 1440.5 × 900 gives 1440 × 900; no mode and bounds that are
// not finite give 0 × 0.
core::IntSize DisplayCapture::pixelSize(const std::optional<core::IntSize>& mode, const core::DesktopRect& bounds) {
  if (mode && mode->width > 0 && mode->height > 0) return *mode;
  return {truncatedSize(bounds.width), truncatedSize(bounds.height)};
}

void DisplayCapture::handleStreamStopped(const std::shared_ptr<CaptureStream>& stream, const std::string& reason) {
  // A stop notice from a stream that is no longer the current one is ignored; stream_ itself is
  // left as it is.
  if (!stream_ || stream_ != stream) return;
  platform::logWarning("capture", "the capture stream stopped by itself: {}", reason);
  if (on_error) on_error(kStoppedText);
}

}  // namespace kv::machine
