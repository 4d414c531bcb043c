#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/machine/cursor_source.h"
#include "core/desktop_geometry.h"
#include "platform/bytes.h"
#include "platform/executor.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::machine {

// One report of the pointer for a viewer that draws it: its look when that changed and where it
// is. The session sends it on as the viewer's cursor message, whose fields these are.
struct CursorSample {
  bool is_drawn_by_viewer = false;  // false only in the empty report that ends a run
  std::optional<Bytes> image;       // PNG at twice the size in points
  double width = 0;                 // in points
  double height = 0;
  double hotspot_x = 0;  // inside the image, in points
  double hotspot_y = 0;
  std::optional<double> x;  // across the captured display, 0...1
  std::optional<double> y;  // down the captured display, 0...1

  bool operator==(const CursorSample&) const = default;
};

// Reports the system pointer for a viewer that draws the pointer itself: 30 times a second it
// samples the pointer and reports a CursorSample when the pointer's look changed (with its
// image) or when it moved by more than 0.0005 of the display (position only). Stopping sends
// one last report saying there is no pointer to draw.
//
// Runs on the main loop's thread; the timer holds nothing but a handle that dies with the
// watcher. The pointer is read on `sampling_queue` (each read a round trip to the display
// server, which a busy server makes slow) and the report made back on the main loop, one read
// out at a time: a tick while one is out is skipped. Without a queue the pointer is read at once
// on the main thread (unit tests that keep everything on one thread).
class CursorWatcher {
 public:
  static constexpr double kSampleInterval = 1.0 / 30.0;
  static constexpr double kMovementThreshold = 0.0005;
  static constexpr int kMaxImagePoints = 128;
  static constexpr std::size_t kMaxImageBytes = 24'000;  // a larger PNG is not sent

  CursorWatcher(platform::RunLoop& main_loop, std::shared_ptr<CursorSource> source,
                platform::Executor* sampling_queue = nullptr)
      : main_loop_(main_loop), source_(std::move(source)), sampling_queue_(sampling_queue) {}

  // Begins sampling unless already running; the first sample sends image and position.
  void start();
  // Ends sampling and reports the empty cursor; nothing when not running.
  void stop();
  bool isRunning() const { return timer_.isPending(); }

  // The captured display's bounds in global desktop points; set before start().
  core::DesktopRect bounds;
  std::function<void(const CursorSample&)> on_cursor;

  // The image as PNG at twice its size in points (the pointer is drawn on high-density
  // screens); nothing for an image without pixels, empty or larger than 128 points either way.
  static std::optional<Bytes> cursorPNG(const CursorImage& image);

 private:
  struct Reading {
    std::optional<CursorImage> cursor;
    std::optional<core::DesktopPoint> location;
  };
  void schedule();
  void sample();
  void report(const Reading& reading);

  platform::RunLoop& main_loop_;
  std::shared_ptr<CursorSource> source_;
  platform::Executor* sampling_queue_;
  platform::ScheduledTask timer_;
  std::optional<std::uint64_t> last_image_signature_;
  std::optional<core::DesktopPoint> last_position_;
  bool reading_ = false;   // a read is out on the sampling queue
  std::uint64_t run_ = 0;  // counts start()s: a read from an earlier run reports nothing
  platform::Liveness alive_;
};

}  // namespace kv::machine
