#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"
#include "platform/run_loop.h"
#include "platform/thread_annotations.h"
#include "platform/worker_queue.h"

namespace kv::machine {

// Screen capture on an X server: the displays are the RandR monitors of the default screen
// (their id is the atom of the monitor's name), the windows its viewable top-level windows,
// and each stream grabs the monitor's rectangle of the root window through MIT-SHM on a
// thread of its own (CaptureStreamX11).
//
// X has no way to leave single windows out of a grab of the root window: a stream asked to
// exclude windows captures them anyway. X also has no pixel density: points are pixels.
//
// No call waits for the X server: the interface reads the displays' bounds and sizes in its
// bindings. The source's connection belongs to a queue of its own, which lists the content and
// keeps a copy of the monitors (with their modes' sizes) that displayBounds() and
// currentModePixelSize() answer from. The copy is read anew with every content listing (so a
// capture started from a listing sees the monitors the listing saw) and after each answer from
// it (RandR tells no client about monitors that other clients define), so a change is seen
// from the next question on. What cannot change while the connection lasts (MIT-SHM, the
// screen's pixel format) is asked once, when the source opens.
class CaptureSourceX11 : public CaptureSource {
 public:
  // Nothing when the display cannot be reached.
  static std::shared_ptr<CaptureSourceX11> open(platform::RunLoop& main_loop, const std::string& display_name,
                                                 std::string* failure = nullptr);
  ~CaptureSourceX11() override;

  void fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) override;
  core::DesktopRect displayBounds(std::uint32_t display_id) override;
  std::optional<core::IntSize> currentModePixelSize(std::uint32_t display_id) override;
  CaptureResult<std::shared_ptr<CaptureStream>> createStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<CaptureStreamOutput> output) override;

 private:
  struct KnownMonitor {
    X11Monitor monitor;
    std::optional<core::IntSize> mode_size;
  };

  CaptureSourceX11(platform::RunLoop& main_loop, std::string display_name, std::unique_ptr<X11Connection> connection);

  // The monitors as the server has them now, copied for the readers. The queue's (or, before
  // the queue has work, the opener's) only.
  std::vector<KnownMonitor> readMonitors();
  // The copy's monitor with this id; asks the queue to read the monitors again.
  std::optional<KnownMonitor> knownMonitor(std::uint32_t id);

  platform::RunLoop& main_loop_;
  const std::string display_name_;
  const std::unique_ptr<X11Connection> connection_;  // used on the queue only
  std::optional<CapturePlatformError> unusable_;   // why no stream can be made, found at open
  platform::Mutex mutex_;
  std::vector<KnownMonitor> monitors_ KV_GUARDED_BY(mutex_);
  std::atomic<bool> reading_monitors_{false};  // a reading is queued
  // Last: destroyed first, it finishes its tasks while what they use is still there.
  platform::SerialQueue queue_{"kestrelvane.capture.source"};
};

}  // namespace kv::machine
