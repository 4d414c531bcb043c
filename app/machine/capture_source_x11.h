#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/machine/capture_source.h"
#include "app/machine/x11_connection.h"
#include "platform/run_loop.h"

namespace kv::machine {

// Screen capture on an X server: the displays are the RandR monitors of the default screen
// (their id is the atom of the monitor's name), the windows its viewable top-level windows,
// and each stream grabs the monitor's rectangle of the root window through MIT-SHM on a
// thread of its own (CaptureStreamX11).
//
// X has no way to leave single windows out of a grab of the root window: a stream asked to
// exclude windows captures them anyway. X also has no pixel density: points are pixels.
class CaptureSourceX11 : public CaptureSource {
 public:
  // Nothing when the display cannot be reached.
  static std::shared_ptr<CaptureSourceX11> open(platform::RunLoop& main_loop, const std::string& display_name,
                                                 std::string* failure = nullptr);

  void fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) override;
  core::DesktopRect displayBounds(std::uint32_t display_id) override;
  std::optional<core::IntSize> currentModePixelSize(std::uint32_t display_id) override;
  CaptureResult<std::shared_ptr<CaptureStream>> createStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<CaptureStreamOutput> output) override;

 private:
  CaptureSourceX11(platform::RunLoop& main_loop, std::string display_name, std::unique_ptr<X11Connection> connection)
      : main_loop_(main_loop), display_name_(std::move(display_name)), connection_(std::move(connection)) {}

  platform::RunLoop& main_loop_;
  std::string display_name_;
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace kv::machine
