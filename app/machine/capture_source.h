#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/desktop_geometry.h"
#include "platform/pixel_buffer.h"

namespace kv::machine {

// What the screen-capture service of the system can see and how it captures it: the layer
// under DisplayCapture. The X11 backend is CaptureSourceX11; tests use FakeCaptureSource.

// A display that capture can see.
struct CaptureDisplay {
  std::uint32_t display_id = 0;
  core::DesktopRect frame;  // points of the global desktop space
  // Its pixels when listed (currentModePixelSize); 0 × 0 when the system did not know them.
  core::IntSize pixel_size;
};

// A window that capture can see; only its identity matters to the capture logic.
struct CaptureWindow {
  std::uint32_t window_id = 0;
};

struct ShareableContent {
  std::vector<CaptureDisplay> displays;  // the system's order
  std::vector<CaptureWindow> windows;    // on-screen windows, desktop windows included
};

// A failure reported by the capture service, with its own text.
struct CapturePlatformError {
  std::string message;
};

template <typename T>
using CaptureResult = std::variant<T, CapturePlatformError>;

// How one stream captures.
struct StreamConfiguration {
  int width = 0;  // output size in pixels (even)
  int height = 0;
  // One frame per this many seconds at most on average (1 / target frame rate); two frames may
  // come as close as half of it, so that a screen drawn at the target rate keeps every picture.
  double minimum_frame_interval = 1.0 / 60.0;
  int queue_depth = 3;
  bool shows_cursor = true;  // draw the pointer into the frames
};

// What one stream captures: a display, minus some windows.
struct ContentFilter {
  CaptureDisplay display;
  std::vector<CaptureWindow> excluded_windows;
};

enum class CaptureOutputType { screen, audio, microphone };

// The capture service's verdict on one delivered sample.
enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

// One sample as the stream delivers it. A "complete" screen sample carries a picture; the
// other statuses say why there is none (idle: nothing on the display changed).
struct CaptureSample {
  CaptureOutputType type = CaptureOutputType::screen;
  bool is_valid = true;
  std::optional<FrameStatus> status;  // none when the stream attached no status
  platform::PixelBufferRef image;
  double presentation_seconds = 0;  // on the monotonic clock
};

class CaptureStream;

// Where a stream reports. Called on the stream's own capture thread (samples) or on any thread
// (the stop report); implementations must be thread-safe.
class CaptureStreamOutput {
 public:
  virtual ~CaptureStreamOutput() = default;
  virtual void streamDidOutputSample(const CaptureStream& stream, CaptureSample sample) = 0;
  // The stream stopped by itself (display gone, connection lost, permission withdrawn).
  virtual void streamDidStop(const std::shared_ptr<CaptureStream>& stream, const std::string& error) = 0;
};

// One running capture of a display.
//
// start() and stop() complete through their callbacks on the caller's run loop, never inside
// the call. Samples go to the output on a capture thread while the stream runs; none arrives
// after stop() has completed or after the stream is destroyed (which stops it too).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Completion: nothing on success, else the service's error.
  virtual void start(std::function<void(std::optional<CapturePlatformError>)> completion) = 0;
  // Completion: nothing on success, else the service's error. Stopping a stream that is not
  // running succeeds.
  virtual void stop(std::function<void(std::optional<CapturePlatformError>)> completion) = 0;
  // A receiver lost the picture: the stream takes the whole picture from the screen anew and
  // delivers it as a complete sample, changed or not, as soon as its frame rate allows. Any
  // thread; nothing while the stream does not run.
  virtual void grabAnew() = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // The displays and windows capture can see, each display with its pixel size. Completes on
  // the caller's run loop.
  virtual void fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) = 0;

  // The display's bounds in points of the global desktop space; an empty rectangle when the
  // display is unknown.
  virtual core::DesktopRect displayBounds(std::uint32_t display_id) = 0;

  // Pixel width and height of the display's current mode; for a display without a mode of its
  // own, the pixels it covers where the system knows them; otherwise nothing.
  virtual std::optional<core::IntSize> currentModePixelSize(std::uint32_t display_id) = 0;

  // A stream for the filter and configuration, not yet started, reporting to `output` (held
  // weakly). Fails when the service refuses the output.
  virtual CaptureResult<std::shared_ptr<CaptureStream>> createStream(const ContentFilter& filter,
                                                                     const StreamConfiguration& configuration,
                                                                     std::weak_ptr<CaptureStreamOutput> output) = 0;
};

}  // namespace kv::machine
