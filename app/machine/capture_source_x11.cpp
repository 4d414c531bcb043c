/*
 * Answers the capture-source interface from an X server. At construction it checks once for
 * MIT-SHM and a 32-bit B, G, R, X screen, and reads the RandR monitors with their mode sizes into
 * a mutex-guarded copy. Content listings run on a serial queue and post their result to the main
 * loop. displayBounds() and currentModePixelSize() answer from that copy and queue at most one
 * fresh reading at a time. createStream() turns a monitor's rectangle into an unstarted
 * CaptureStreamX11.
 */
#include "app/machine/capture_source_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "app/machine/capture_stream_x11.h"
#include "app/machine/x11_monitors.h"

namespace kv::machine {
namespace {

// The error given once the connection is broken or the display id is not in the monitor copy.
constexpr const char* kLostDisplay = "The X display is no longer reachable.";

// The pixel format the capture converts from: 32 bits per pixel, bytes B, G, R, X.
bool hasBgraScreen(Display* display) {
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  if (DefaultDepth(display, screen) != 24 && DefaultDepth(display, screen) != 32) return false;
  // With LSBFirst byte order these masks put blue in the lowest byte, so pixels read B, G, R, X in
  // memory.
  if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) return false;
  if (ImageByteOrder(display) != LSBFirst) return false;
  int count = 0;
  const XOwned<XPixmapFormatValues> owned(XListPixmapFormats(display, &count));
  const XPixmapFormatValues* formats = owned.get();
  bool found = false;
  for (int i = 0; i < count; ++i) {
    // The last listed format of the screen's depth decides, and a depth whose pixels are not 32
    // bits fails even when the masks matched.
    if (formats[i].depth == DefaultDepth(display, screen)) found = formats[i].bits_per_pixel == 32;
  }
  return found;
}

// The pixels of the monitor's current mode (see currentModePixelSize).
std::optional<core::IntSize> modePixelSize(Display* display, const X11Monitor& monitor) {
  // A region without one output of its own (the application's virtual display among them):
  // its pixels are those of the region.
  if (monitor.outputs.size() != 1) return core::IntSize{monitor.width, monitor.height};
  // The current resources, so the server does not probe its outputs anew for this question.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (!resources) return std::nullopt;
  std::optional<core::IntSize> size;
  if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[0])) {
    if (output->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
        // A CRTC without a mode leaves the size empty, and the display is then listed as 0 × 0.
        if (crtc->mode) size = core::IntSize{static_cast<std::int64_t>(crtc->width), static_cast<std::int64_t>(crtc->height)};
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  // Freed only after the output and CRTC info taken from these resources.
  XRRFreeScreenResources(resources);
  return size;
}

}  // namespace

std::shared_ptr<CaptureSourceX11> CaptureSourceX11::open(platform::RunLoop& main_loop, const std::string& display_name,
                                                         std::string* failure) {
  auto connection = X11Connection::open(display_name, failure);
  if (!connection) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<CaptureSourceX11>(new CaptureSourceX11(main_loop, display_name, std::move(connection)));
}

CaptureSourceX11::CaptureSourceX11(platform::RunLoop& main_loop, std::string display_name,
                                   std::unique_ptr<X11Connection> connection)
    : main_loop_(main_loop), display_name_(std::move(display_name)), connection_(std::move(connection)) {
  Display* display = connection_->get();
  // Neither failure makes open() fail: listing and bounds still work, and only createStream()
  // refuses.
  if (!XShmQueryExtension(display)) {
    unusable_ = CapturePlatformError{"The X server offers no shared-memory images (MIT-SHM)."};
  } else if (!hasBgraScreen(display)) {
    unusable_ = CapturePlatformError{"The X screen's pixel format cannot be captured."};
  }
  // Read on the opening thread before the queue has any task, so the connection is not shared yet;
  // the lock still guards monitors_.
  auto monitors = readMonitors();
  platform::MutexLock guard(mutex_);
  monitors_ = std::move(monitors);
}

CaptureSourceX11::~CaptureSourceX11() = default;

std::vector<CaptureSourceX11::KnownMonitor> CaptureSourceX11::readMonitors() {
  std::vector<KnownMonitor> monitors;
  // A broken connection yields no monitors, so every later lookup reports the lost display.
  if (connection_->isBroken()) return monitors;
  for (auto& monitor : listX11Monitors(connection_->get())) {
    auto mode_size = modePixelSize(connection_->get(), monitor);
    monitors.push_back({std::move(monitor), mode_size});
  }
  return monitors;
}

void CaptureSourceX11::fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) {
  queue_.post([this, completion = std::move(completion)]() mutable {
    // Stays the error unless the connection survived both the monitor and the window listing.
    CaptureResult<ShareableContent> result = CapturePlatformError{kLostDisplay};
    auto monitors = readMonitors();
    if (!connection_->isBroken()) {
      ShareableContent content;
      for (const auto& known : monitors) {
        content.displays.push_back(
            {known.monitor.id, known.monitor.pointBounds(), known.mode_size.value_or(core::IntSize{})});
      }
      for (auto id : listViewableTopLevelWindows(connection_->get())) content.windows.push_back({id});
      // Checked again, since listing the windows may have broken the connection.
      if (!connection_->isBroken()) result = std::move(content);
    }
    {
      platform::MutexLock guard(mutex_);
      // Replaced on failure too, so bounds and sizes asked after this listing match what it saw.
      monitors_ = std::move(monitors);
    }
    // The completion runs on the main loop, never inside the call.
    main_loop_.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
  });
}

std::optional<CaptureSourceX11::KnownMonitor> CaptureSourceX11::knownMonitor(std::uint32_t id) {
  // Only one reading is queued at a time. The task clears the flag before reading, so a question
  // asked during a reading queues another, and a change is seen from the next question on.
  if (!reading_monitors_.exchange(true)) {
    queue_.post([this] {
      reading_monitors_ = false;
      auto monitors = readMonitors();
      platform::MutexLock guard(mutex_);
      monitors_ = std::move(monitors);
    });
  }
  // This answer comes from the copy as it was before the reading just queued.
  if (connection_->isBroken()) return std::nullopt;
  platform::MutexLock guard(mutex_);
  for (const auto& known : monitors_) {
    if (known.monitor.id == id) return known;
  }
  return std::nullopt;
}

core::DesktopRect CaptureSourceX11::displayBounds(std::uint32_t display_id) {
  const auto known = knownMonitor(display_id);
  if (!known) return {};
  return known->monitor.pointBounds();
}

std::optional<core::IntSize> CaptureSourceX11::currentModePixelSize(std::uint32_t display_id) {
  const auto known = knownMonitor(display_id);
  if (!known) return std::nullopt;
  return known->mode_size;
}

CaptureResult<std::shared_ptr<CaptureStream>> CaptureSourceX11::createStream(const ContentFilter& filter,
                                                                            const StreamConfiguration& configuration,
                                                                            std::weak_ptr<CaptureStreamOutput> output) {
  if (connection_->isBroken()) return CapturePlatformError{kLostDisplay};
  // Checked after the broken connection, so a lost display is reported first.
  if (unusable_) return *unusable_;
  // The pixels the display covers on the root window.
  const auto known = knownMonitor(filter.display.display_id);
  if (!known) return CapturePlatformError{kLostDisplay};
  const X11Monitor& monitor = known->monitor;
  // Root-window pixels, since points are pixels on X; the filter's excluded windows play no part.
  CaptureStreamX11::Region region{monitor.x, monitor.y, monitor.width, monitor.height};
  // A monitor copied with no width or height, or a zero output size, gives no stream.
  if (region.width <= 0 || region.height <= 0 || configuration.width <= 0 || configuration.height <= 0) {
    return CapturePlatformError{"The capture size is empty."};
  }
  // Not started yet: the stream opens its own connection on its capture thread.
  return std::shared_ptr<CaptureStream>(
      CaptureStreamX11::create(main_loop_, display_name_, region, configuration, std::move(output)));
}

}  // namespace kv::machine
