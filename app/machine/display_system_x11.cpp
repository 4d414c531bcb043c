/*
 * Serves the DisplaySystem questions from one X connection through RandR. It lists monitors as
 * screens, reads output EDIDs, lists modes, and sets a CRTC's mode. Every public call takes mutex_
 * and answers empty or false once the connection is broken. Each call reads the screen resources
 * afresh through the Owned wrappers, which free each result on every return path. switchMode()
 * records each CRTC's first mode and the screen size before the first switch in originals_ and the
 * original_ fields. restoreModes(), which the destructor also runs, walks that record back through
 * setCrtcMode(). setCrtcMode() resizes the screen around the change.
 */
#include "app/machine/display_system_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/machine/edid.h"
#include "app/machine/mac_display_modes.h"
#include "app/machine/x11_monitors.h"

namespace kv::machine {
namespace {

// 96 dots per inch expressed per millimetre, about 3.78. It is used when the screen reports no
// physical size to scale from.
constexpr double kFallbackDotsPerMillimetre = 96.0 / 25.4;

// Frees the pointer it holds with Free, if the pointer isn't null. Copying is deleted, so each
// pointer is freed once.
template <typename T, void (*Free)(T*)>
struct Owned {
  explicit Owned(T* pointer) : value(pointer) {}
  ~Owned() {
    if (value) Free(value);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* value;
};
using OutputInfo = Owned<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcInfo = Owned<XRRCrtcInfo, XRRFreeCrtcInfo>;
// The screen's resources, read afresh.
struct ScreenResources : Owned<XRRScreenResources, XRRFreeScreenResources> {
  // value is null when the request fails, and every caller checks it before use.
  explicit ScreenResources(Display* display) : Owned(XRRGetScreenResources(display, DefaultRootWindow(display))) {}
};

// Linear search of the resources' mode table. Null when the id isn't in the table, and callers
// then skip the mode or fail.
const XRRModeInfo* findModeInfo(const XRRScreenResources* resources, RRMode mode) {
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].id == mode) return &resources->modes[i];
  }
  return nullptr;
}

// A CRTC turned by 90 or 270 degrees shows a mode with its width and height swapped.
bool isSideways(Rotation rotation) { return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

// Refresh is dotClock / (hTotal * vTotal). For example, 148500000 / (2200 * 1125) = 60 Hz.
// Interlacing doubles that rate and double scan halves it. Zero totals leave it at 0 rather than
// dividing by zero.
DisplayMode describeMode(const XRRModeInfo& info, bool sideways, int max_width, int max_height) {
  DisplayMode mode;
  mode.io_mode_id = static_cast<std::int32_t>(info.id);  // XIDs use 29 bits
  mode.pixel_width = sideways ? info.height : info.width;
  mode.pixel_height = sideways ? info.width : info.height;
  mode.width = mode.pixel_width;  // X has no pixel density: points are pixels
  mode.height = mode.pixel_height;
  double refresh = 0;
  if (info.hTotal > 0 && info.vTotal > 0) {
    refresh = static_cast<double>(info.dotClock) / (static_cast<double>(info.hTotal) * static_cast<double>(info.vTotal));
    if (info.modeFlags & RR_Interlace) refresh *= 2;
    if (info.modeFlags & RR_DoubleScan) refresh /= 2;
  }
  mode.refresh_hz = refresh;
  // Interlaced or double-scanned modes, and modes larger than the screen's maximum size, are kept
  // in the list but marked unusable.
  mode.is_usable_for_desktop = mode.pixel_width <= max_width && mode.pixel_height <= max_height &&
                               (info.modeFlags & (RR_Interlace | RR_DoubleScan)) == 0;
  return mode;
}

std::optional<EdidIdentity> outputEdid(Display* display, RROutput output) {
  // The last argument True only looks the atom up. None means no client has named the EDID
  // property, so there is nothing to read.
  const Atom edid_atom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
  if (edid_atom == None) return std::nullopt;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  const int status = XRRGetOutputProperty(display, output, edid_atom, 0, 128, False, False, AnyPropertyType,
                                          &actual_type, &actual_format, &count, &bytes_after, &data);
  const XOwned<unsigned char> owned(data);
  if (status != Success) return std::nullopt;
  std::optional<EdidIdentity> identity;
  // The parser reads bytes, so only 8-bit data is accepted. For that format, count is a byte
  // count.
  if (data && actual_format == 8) identity = parseEdidIdentity(data, count);
  return identity;
}

std::vector<Atom> ownVirtualDisplays(Display* display) {
  // No such atom means the property was never set, and so there are no own virtual displays.
  const Atom property = XInternAtom(display, DisplaySystemX11::kVirtualDisplaysProperty, True);
  if (property == None) return {};
  return readX11Property32(display, DefaultRootWindow(display), property, XA_ATOM, 1024);
}

std::pair<int, int> rootSize(Display* display) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
  return {attributes.width, attributes.height};
}

// Scales a physical size to a new pixel count, with a minimum of 1. For example, 3840 pixels
// against 1920 pixels at 508 mm gives 1016 mm. Without a reference, 1920 pixels at the fallback
// density gives 508 mm.
int millimetres(int pixels, int reference_pixels, int reference_mm) {
  if (reference_pixels > 0 && reference_mm > 0) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(pixels) * reference_mm / reference_pixels)));
  }
  return std::max(1, static_cast<int>(std::lround(pixels / kFallbackDotsPerMillimetre)));
}

}  // namespace

std::unique_ptr<DisplaySystemX11> DisplaySystemX11::open(const std::string& display_name, std::string* failure) {
  auto connection = X11Connection::open(display_name, failure);
  if (!connection || !connection->hasExtension("RANDR", "the display list", failure)) return nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(connection->get(), &event_base, &error_base) ||
      !XRRQueryVersion(connection->get(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    if (failure) *failure = "the display list needs RandR 1.5 or later";
    return nullptr;
  }
  return std::unique_ptr<DisplaySystemX11>(new DisplaySystemX11(std::move(connection)));
}

// Gives back every mode switched through this object.
DisplaySystemX11::~DisplaySystemX11() { restoreModes(); }

std::vector<SystemScreen> DisplaySystemX11::screens() {
  const std::lock_guard lock(mutex_);
  std::vector<SystemScreen> result;
  // A broken connection yields an empty list, not an error.
  if (connection_->isBroken()) return result;
  Display* display = connection_->get();
  const auto monitors = listX11Monitors(display);
  const auto own = ownVirtualDisplays(display);

  // The main display: the primary monitor; without one, the first at the origin (a real output
  // before a region someone defined there), else the first real output, else the first.
  const std::vector<std::function<bool(const X11Monitor&)>> preferences = {
      [](const X11Monitor& m) { return m.primary; },
      [](const X11Monitor& m) { return m.x == 0 && m.y == 0 && !m.outputs.empty(); },
      [](const X11Monitor& m) { return m.x == 0 && m.y == 0; },
      [](const X11Monitor& m) { return !m.outputs.empty(); },
  };
  // Stays 0 when no rule matches. For example, with no primary monitor, and a software region and
  // an output both at the origin, the second rule picks the output.
  std::size_t main_index = 0;
  for (const auto& preferred : preferences) {
    auto it = std::find_if(monitors.begin(), monitors.end(), preferred);
    if (it != monitors.end()) {
      main_index = static_cast<std::size_t>(it - monitors.begin());
      break;
    }
  }

  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& monitor = monitors[i];
    SystemScreen screen;
    screen.display_id = monitor.id;
    screen.localized_name = monitor.name;
    screen.bounds = monitor.pointBounds();
    screen.is_main = i == main_index;
    screen.is_builtin = !monitor.outputs.empty();
    // The first output whose EDID parses supplies the numbers and the name, and later outputs are
    // not asked.
    for (auto output : monitor.outputs) {
      if (auto identity = outputEdid(display, output)) {
        screen.vendor = identity->vendor;
        screen.model = identity->product;
        if (!identity->name.empty()) screen.localized_name = identity->name;
        break;
      }
    }
    // Monitor ids are name atoms, so they compare directly with the atoms listed on the root
    // window.
    if (monitor.outputs.empty() && std::find(own.begin(), own.end(), monitor.id) != own.end()) {
      screen.vendor = MacDisplayModes::kVirtualDisplayVendor;
      screen.model = MacDisplayModes::kVirtualDisplayProduct;
    }
    result.push_back(std::move(screen));
  }
  return result;
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> DisplaySystemX11::hardwarePanels() {
  const std::lock_guard lock(mutex_);
  if (connection_->isBroken()) return std::nullopt;
  Display* display = connection_->get();
  ScreenResources resources(display);
  if (!resources.value) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> panels;
  // Asks every connected output of the screen, including one no monitor shows. Outputs without a
  // readable EDID are left out, so the answer can be an empty list.
  for (int i = 0; i < resources.value->noutput; ++i) {
    OutputInfo output(XRRGetOutputInfo(display, resources.value, resources.value->outputs[i]));
    if (!output.value || output.value->connection != RR_Connected) continue;
    if (auto identity = outputEdid(display, resources.value->outputs[i])) {
      panels.emplace_back(identity->vendor, identity->product);
    }
  }
  return panels;
}

std::optional<std::vector<DisplayMode>> DisplaySystemX11::allModes(std::uint32_t display_id) {
  const std::lock_guard lock(mutex_);
  if (connection_->isBroken()) return std::nullopt;
  Display* display = connection_->get();
  auto monitor = findX11Monitor(display, display_id);
  // A monitor without outputs has no modes of its own, so virtual and software displays get
  // nothing.
  if (!monitor || monitor->outputs.empty()) return std::nullopt;
  ScreenResources resources(display);
  if (!resources.value) return std::nullopt;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  XRRGetScreenSizeRange(display, DefaultRootWindow(display), &min_width, &min_height, &max_width, &max_height);

  // Only modes every output of the monitor can show.
  std::vector<RRMode> common;
  bool sideways = false;
  // The first output's list sets the order, and each later output removes the modes it lacks.
  // Rotation comes from the first output's CRTC only. An output with no CRTC leaves the modes
  // unrotated.
  for (std::size_t o = 0; o < monitor->outputs.size(); ++o) {
    OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs[o]));
    if (!output.value) return std::nullopt;
    std::vector<RRMode> modes(output.value->modes, output.value->modes + output.value->nmode);
    if (o == 0) {
      common = modes;
      if (output.value->crtc) {
        CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output.value->crtc));
        if (crtc.value) sideways = isSideways(crtc.value->rotation);
      }
    } else {
      std::erase_if(common, [&](RRMode mode) { return std::find(modes.begin(), modes.end(), mode) == modes.end(); });
    }
  }
  std::vector<DisplayMode> result;
  for (RRMode id : common) {
    if (const XRRModeInfo* info = findModeInfo(resources.value, id)) {
      result.push_back(describeMode(*info, sideways, max_width, max_height));
    }
  }
  return result;
}

std::optional<DisplayMode> DisplaySystemX11::currentMode(std::uint32_t display_id) {
  const std::lock_guard lock(mutex_);
  if (connection_->isBroken()) return std::nullopt;
  Display* display = connection_->get();
  auto monitor = findX11Monitor(display, display_id);
  if (!monitor || monitor->outputs.empty()) return std::nullopt;
  ScreenResources resources(display);
  if (!resources.value) return std::nullopt;
  // The current mode is the first output's CRTC mode. No CRTC, or CRTC mode 0, means the output is
  // off, and the answer is nothing.
  OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs[0]));
  if (!output.value || !output.value->crtc) return std::nullopt;
  CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output.value->crtc));
  if (!crtc.value || !crtc.value->mode) return std::nullopt;
  const XRRModeInfo* info = findModeInfo(resources.value, crtc.value->mode);
  if (!info) return std::nullopt;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  XRRGetScreenSizeRange(display, DefaultRootWindow(display), &min_width, &min_height, &max_width, &max_height);
  return describeMode(*info, isSideways(crtc.value->rotation), max_width, max_height);
}

bool DisplaySystemX11::switchMode(std::uint32_t display_id, const DisplayMode& mode) {
  const std::lock_guard lock(mutex_);
  if (connection_->isBroken()) return false;
  Display* display = connection_->get();
  auto monitor = findX11Monitor(display, display_id);
  if (!monitor || monitor->outputs.empty()) return false;
  // The block ends before setCrtcMode(), so its resources are freed before that call reads its
  // own.
  unsigned long crtc = 0;
  {
    ScreenResources resources(display);
    if (!resources.value) return false;
    OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs[0]));
    if (!output.value || !output.value->crtc) return false;
    const auto* begin = output.value->modes;
    const auto* end = output.value->modes + output.value->nmode;
    // Only the first output is switched, and only to a mode that output lists.
    if (std::find(begin, end, static_cast<RRMode>(mode.io_mode_id)) == end) return false;
    crtc = output.value->crtc;

    // Records a CRTC only the first time it is switched. After A to B to C on one CRTC, A alone is
    // remembered, so a restore goes back to A.
    const bool known = std::any_of(originals_.begin(), originals_.end(), [&](const OriginalCrtc& o) { return o.crtc == crtc; });
    if (!known) {
      CrtcInfo info(XRRGetCrtcInfo(display, resources.value, crtc));
      if (!info.value) return false;
      // The screen size is taken once, before the first CRTC is recorded, so restoreModes() can
      // return to the size from before any switch.
      if (originals_.empty()) {
        std::tie(original_width_, original_height_) = rootSize(display);
        original_width_mm_ = DisplayWidthMM(display, DefaultScreen(display));
        original_height_mm_ = DisplayHeightMM(display, DefaultScreen(display));
      }
      originals_.push_back({crtc, info.value->mode});
    }
  }
  return setCrtcMode(crtc, static_cast<unsigned long>(mode.io_mode_id));
}

// Callers hold mutex_. Asking for the mode the CRTC already shows succeeds without touching the
// server.
bool DisplaySystemX11::setCrtcMode(unsigned long crtc, unsigned long mode) {
  Display* display = connection_->get();
  const Window root = DefaultRootWindow(display);
  ScreenResources resources(display);
  if (!resources.value) return false;
  CrtcInfo info(XRRGetCrtcInfo(display, resources.value, crtc));
  if (!info.value) return false;
  if (info.value->mode == mode) return true;
  const XRRModeInfo* mode_info = findModeInfo(resources.value, mode);
  if (!mode_info) return false;
  const bool sideways = isSideways(info.value->rotation);
  const int new_width = static_cast<int>(sideways ? mode_info->height : mode_info->width);
  const int new_height = static_cast<int>(sideways ? mode_info->width : mode_info->height);

  // The screen must hold every CRTC after the change, and every region a client defined.
  int target_width = info.value->x + new_width;
  int target_height = info.value->y + new_height;
  for (int i = 0; i < resources.value->ncrtc; ++i) {
    if (resources.value->crtcs[i] == crtc) continue;
    CrtcInfo other(XRRGetCrtcInfo(display, resources.value, resources.value->crtcs[i]));
    if (!other.value || !other.value->mode) continue;
    target_width = std::max(target_width, other.value->x + static_cast<int>(other.value->width));
    target_height = std::max(target_height, other.value->y + static_cast<int>(other.value->height));
  }
  for (const auto& monitor : listX11Monitors(display)) {
    if (!monitor.outputs.empty()) continue;
    target_width = std::max(target_width, monitor.x + monitor.width);
    target_height = std::max(target_height, monitor.y + monitor.height);
  }
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  XRRGetScreenSizeRange(display, root, &min_width, &min_height, &max_width, &max_height);
  // A size outside the server's range is refused before anything is sent.
  if (target_width < min_width || target_height < min_height || target_width > max_width || target_height > max_height) {
    return false;
  }

  const auto [current_width, current_height] = rootSize(display);
  const int width_mm = DisplayWidthMM(display, DefaultScreen(display));
  const int height_mm = DisplayHeightMM(display, DefaultScreen(display));
  // The screen is only grown here, never shrunk, so no CRTC lies outside it while the change is
  // made.
  const int grown_width = std::max(current_width, target_width);
  const int grown_height = std::max(current_height, target_height);

  X11ErrorTrap trap(display);
  // While the server is grabbed, other clients' requests wait, so they don't act on the screen
  // between the size and CRTC changes.
  XGrabServer(display);
  // Grow first so the new mode fits, set the CRTC, then shrink to what is needed.
  if (grown_width != current_width || grown_height != current_height) {
    XRRSetScreenSize(display, root, grown_width, grown_height, millimetres(grown_width, current_width, width_mm),
                     millimetres(grown_height, current_height, height_mm));
  }
  const Status status = XRRSetCrtcConfig(display, resources.value, crtc, CurrentTime, info.value->x, info.value->y, mode,
                                         info.value->rotation, info.value->outputs, info.value->noutput);
  bool ok = status == RRSetConfigSuccess;
  // On failure, the screen goes back to its size from before this call.
  const int final_width = ok ? target_width : current_width;
  const int final_height = ok ? target_height : current_height;
  // For example, from 4480x1440 with a 3840x1440 target, the screen stays grown while the CRTC is
  // set, then shrinks to 3840.
  if (final_width != grown_width || final_height != grown_height) {
    XRRSetScreenSize(display, root, final_width, final_height, millimetres(final_width, current_width, width_mm),
                     millimetres(final_height, current_height, height_mm));
  }
  XUngrabServer(display);
  // An X error raised by any of these requests fails the switch, even when the CRTC call itself
  // reported success.
  ok = trap.sync() == 0 && ok;
  return ok;
}

bool DisplaySystemX11::restoreModes() {
  const std::lock_guard lock(mutex_);
  if (originals_.empty()) return true;
  if (connection_->isBroken()) {
    originals_.clear();
    return false;
  }
  bool ok = true;
  // CRTCs are restored in reverse order of recording. The call comes before && so that each one is
  // attempted even after a failure.
  for (auto it = originals_.rbegin(); it != originals_.rend(); ++it) ok = setCrtcMode(it->crtc, it->mode) && ok;
  originals_.clear();

  // Give the screen its old size back when that still holds everything.
  Display* display = connection_->get();
  const auto [width, height] = rootSize(display);
  // Only a screen that is now smaller than its original size is grown back. When setCrtcMode()
  // already reached the original size, nothing more is sent.
  if (ok && (width != original_width_ || height != original_height_) && original_width_ >= width &&
      original_height_ >= height) {
    X11ErrorTrap trap(display);
    XRRSetScreenSize(display, DefaultRootWindow(display), original_width_, original_height_,
                     std::max(1, original_width_mm_), std::max(1, original_height_mm_));
    ok = trap.sync() == 0;
  } else {
    // Flushes the restore requests to the server before returning, since no trapped sync did so on
    // this path.
    XSync(display, False);
  }
  return ok;
}

}  // namespace kv::machine
