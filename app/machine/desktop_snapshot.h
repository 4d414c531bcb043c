#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/machine/desktop_picture_source.h"
#include "core/desktop_geometry.h"
#include "platform/bytes.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "platform/worker_queue.h"

namespace kv::machine {

// The JPEG budget of the viewer's "wallpaper" control packet.
constexpr std::size_t kDesktopSnapshotMaxBytes = 20'000;

// The size the desktop-level picture is captured at: the display frame scaled by
// min(1, max_width / max(1, frame width)), each side truncated and raised to 2 when below 3.
core::IntSize desktopWindowsPictureSize(double frame_width, double frame_height, int max_width);
// The size a desktop picture file is scaled to: by min(1, max_width / width) (1 for an image
// narrower than 2 pixels), each side truncated and raised to 2 when below 3.
core::IntSize desktopPictureFileSize(int width, int height, int max_width);

// The first JPEG of `encode` at the qualities 0.7, 0.55, 0.4 and 0.25 that has at most
// 20,000 bytes; nothing when every one fails or is larger.
std::optional<Bytes> firstJPEGWithinBudget(const std::function<std::optional<Bytes>(double quality)>& encode);
// A picture as JPEG at the given quality (0...1); nothing when it cannot be encoded.
std::optional<Bytes> encodeJPEG(const QImage& picture, double quality);

// The small picture of a display's desktop the viewer draws behind the streamed picture: the
// desktop-level picture, else the desktop picture file, at most `max_width` pixels wide, as a
// JPEG of at most 20,000 bytes; nothing when there is no picture or none fits. Blocks while
// it captures; see DesktopSnapshotter for the asynchronous form.
std::optional<Bytes> desktopSnapshotJPEG(DesktopPictureSource& source, std::uint32_t display_id, int max_width);

// Takes desktop snapshots off the main thread: requests run in order on the snapshotter's
// worker queue and their completions are posted to the main loop. Destroying the snapshotter
// waits for the requests already made; completions not yet run are then dropped.
class DesktopSnapshotter {
 public:
  DesktopSnapshotter(platform::RunLoop& main_loop, std::shared_ptr<DesktopPictureSource> source)
      : main_loop_(main_loop), source_(std::move(source)) {}
  ~DesktopSnapshotter();
  DesktopSnapshotter(const DesktopSnapshotter&) = delete;
  DesktopSnapshotter& operator=(const DesktopSnapshotter&) = delete;

  // Never fails loudly: `completion` receives the JPEG or nothing, on the main loop.
  void desktopSnapshotJPEG(std::uint32_t display_id, int max_width,
                           std::function<void(std::optional<Bytes>)> completion);

 private:
  platform::RunLoop& main_loop_;
  std::shared_ptr<DesktopPictureSource> source_;
  platform::Liveness alive_;
  platform::SerialQueue worker_{"kestrelvane.snapshots"};
};

}  // namespace kv::machine
