#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/machine/capture_source.h"
#include "platform/run_loop.h"

namespace kv::machine {

// A capture stream for tests: records what was asked of it and emits whatever samples the test
// hands it. start() and stop() complete on the run loop, or, when told to hold them, only when
// the test releases them.
class FakeCaptureStream : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
 public:
  FakeCaptureStream(platform::RunLoop& loop, ContentFilter filter, StreamConfiguration configuration,
                    std::weak_ptr<CaptureStreamOutput> output)
      : filter(std::move(filter)), configuration(configuration), loop_(loop), output_(std::move(output)) {}

  void start(std::function<void(std::optional<CapturePlatformError>)> completion) override;
  void stop(std::function<void(std::optional<CapturePlatformError>)> completion) override;
  void grabAnew() override { ++grab_anew_calls; }

  // Hands a sample to the output as the capture thread would.
  void emit(CaptureSample sample);
  void emitFrame(platform::PixelBufferRef frame, double presentation_seconds);
  // Tells the output the stream stopped by itself, for `reason`.
  void reportStopped(const std::string& reason = "stopped");
  // Completes the stops held back (see FakeCaptureSource::hold_stops).
  void releaseHeldStops();
  // Completes a start held back (see FakeCaptureSource::hold_starts).
  void releaseHeldStart();

  ContentFilter filter;
  StreamConfiguration configuration;
  bool running = false;
  int start_calls = 0;
  int stop_calls = 0;
  int grab_anew_calls = 0;
  bool hold_stops = false;
  bool hold_starts = false;
  std::optional<CapturePlatformError> start_error;

 private:
  platform::RunLoop& loop_;
  std::weak_ptr<CaptureStreamOutput> output_;
  std::function<void(std::optional<CapturePlatformError>)> held_start_;
  std::vector<std::function<void(std::optional<CapturePlatformError>)>> held_stops_;
};

class FakeCaptureSource : public CaptureSource {
 public:
  explicit FakeCaptureSource(platform::RunLoop& loop) : loop_(loop) {}

  void fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) override;
  core::DesktopRect displayBounds(std::uint32_t display_id) override;
  std::optional<core::IntSize> currentModePixelSize(std::uint32_t display_id) override;
  CaptureResult<std::shared_ptr<CaptureStream>> createStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<CaptureStreamOutput> output) override;

  // What every fetch returns, unless `content_for_fetch` says otherwise for the n-th fetch
  // (counting from 0).
  ShareableContent content;
  std::function<ShareableContent(int fetch_index)> content_for_fetch;
  std::optional<CapturePlatformError> fetch_error;
  std::map<std::uint32_t, core::DesktopRect> bounds;
  // Each listed display's pixel size too; currentModePixelSize() counts its calls.
  std::map<std::uint32_t, core::IntSize> mode_sizes;
  int mode_size_reads = 0;
  std::optional<CapturePlatformError> create_error;
  // Applied to every stream created from now on.
  bool hold_stops = false;
  bool hold_starts = false;
  std::optional<CapturePlatformError> start_error;

  int fetch_count = 0;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams;  // every stream created, in order

 private:
  platform::RunLoop& loop_;
};

}  // namespace kv::machine
