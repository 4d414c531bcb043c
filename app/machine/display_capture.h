#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/frame_mailbox.h"
#include "core/desktop_geometry.h"
#include "core/stream_profile.h"
#include "core/stream_scale.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::machine {

// Turns one display into a stream of NV12 frames for the video encoder and hands them to the
// main thread through a FrameMailbox (the newest frame replaces an undelivered one).
//
// Every start and stop begins a new generation: a start that is overtaken by a later start
// or stop gives up with `cancelled` (stopping whatever stream it had started), and frames of
// an older stream never reach on_frame. The host owns one for the life of the application.
//
// All methods, and every callback, run on the main loop's thread.
class DisplayCapture {
 public:
  enum class CaptureError { unavailable };
  static constexpr const char* kUnavailableDescription = "The selected display is no longer available.";
  static constexpr const char* kStoppedText =
      "Screen capture stopped. Check Screen Recording permission and the selected display.";

  // Why a start did not produce a geometry.
  struct StartFailure {
    enum class Kind {
      cancelled,    // a later start or stop overtook it
      unavailable,  // CaptureError::unavailable
      platform,     // the capture service's own error, in `message`
    };
    Kind kind = Kind::platform;
    std::string message;

    bool isCaptureError() const { return kind == Kind::unavailable; }
    std::string description() const;
  };
  using StartResult = std::variant<core::DisplayGeometry, StartFailure>;

  DisplayCapture(platform::RunLoop& main_loop, std::shared_ptr<CaptureSource> source);
  ~DisplayCapture();
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;

  // Captures `display_id` at the output size that the profile and stream scale give its
  // native and logical size, at most `profile.target_fps` frames a second (clamped to
  // 1...120), leaving out the listed windows where the platform can, with the pointer drawn in
  // when `shows_cursor`. Any running stream is stopped first. `completion` receives the
  // captured geometry (its revision = `geometry_revision`) or the failure; it is always called
  // exactly once, from the main loop, never inside this call.
  void start(std::uint32_t display_id, const core::StreamProfile& profile, core::StreamScale stream_scale,
             std::uint64_t geometry_revision, std::vector<std::uint32_t> excluding_window_ids, bool shows_cursor,
             std::function<void(StartResult)> completion);

  // Invalidates any start in flight and stops the running stream in the background.
  void stop();

  // A receiver lost the picture: the running stream takes it anew and delivers it changed or
  // not (CaptureStream::grabAnew). Nothing while no stream runs; a stream that starts takes its
  // first picture whole anyway.
  void grabAnew();

  // The displays capture can see, in the platform's order.
  void availableDisplays(std::function<void(CaptureResult<std::vector<CaptureDisplay>>)> completion);

  // The display's pixel size: that of its current mode when both sides are above 0, else the
  // bounds' size truncated to integers (0 for a size that is not a finite number).
  core::IntSize displayPixelSize(std::uint32_t display_id, const core::DesktopRect& bounds);
  // The same rule for a mode size already known (0 × 0 when none is).
  static core::IntSize pixelSize(const std::optional<core::IntSize>& mode, const core::DesktopRect& bounds);

  // Told when the running stream stops by itself; the owner decides what to do.
  std::function<void(const std::string& message)> on_error;
  // Receives each delivered frame; this is the mailbox's handler.
  void setOnFrame(FrameHandler handler) { mailbox_->on_frame = std::move(handler); }

  FrameMailbox& mailbox() { return *mailbox_; }
  bool isRunning() const { return stream_ != nullptr; }

 private:
  class Output;
  struct StartRequest;

  void continueAfterOldStreamStopped(std::shared_ptr<StartRequest> request);
  void fetchContentForStart(std::shared_ptr<StartRequest> request, int attempts_made);
  void commitStart(std::shared_ptr<StartRequest> request, ShareableContent content);
  void finishStart(std::shared_ptr<StartRequest> request, std::shared_ptr<CaptureStream> stream,
                   std::optional<CapturePlatformError> error);
  // The reason is logged; the owner hears kStoppedText.
  void handleStreamStopped(const std::shared_ptr<CaptureStream>& stream, const std::string& reason);

  platform::RunLoop& main_loop_;
  std::shared_ptr<CaptureSource> source_;
  std::shared_ptr<CaptureStream> stream_;
  platform::Generation capture_generation_;
  std::shared_ptr<FrameMailbox> mailbox_;
  std::shared_ptr<Output> output_;
  // Tasks queued on the main loop hold this weakly, so none touches a destroyed capture.
  platform::Liveness alive_;
};

}  // namespace kv::machine
