#include "app/machine/virtual_display_x11.h"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "app/machine/display_system_x11.h"
#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"
#include "platform/atomic_file.h"
#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/own_directory.h"

namespace kv::machine {

namespace {

// A journal is a line of JSON; anything much larger is not one.
constexpr std::size_t kMaxJournalSize = 64 * 1024;

// The display's physical size as a 110 dots-per-inch panel of its size in points.
int panelMillimetres(int points) { return std::max(1, static_cast<int>(std::lround(points * 25.4 / 110.0))); }

bool hasRandR15(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

// The main display among the monitors that are not ours: the primary one; else one at the
// origin shown by an output; else the first shown by an output; else the first.
std::optional<X11Monitor> mainMonitor(const std::vector<X11Monitor>& others) {
  const auto pick = [&](auto predicate) -> std::optional<X11Monitor> {
    auto it = std::find_if(others.begin(), others.end(), predicate);
    if (it == others.end()) return std::nullopt;
    return *it;
  };
  if (auto m = pick([](const X11Monitor& c) { return c.primary; })) return m;
  if (auto m = pick([](const X11Monitor& c) { return c.x == 0 && c.y == 0 && !c.outputs.empty(); })) return m;
  if (auto m = pick([](const X11Monitor& c) { return !c.outputs.empty(); })) return m;
  if (!others.empty()) return others.front();
  return std::nullopt;
}

std::vector<X11Monitor> monitorsExcept(Display* display, Atom own) {
  auto monitors = listX11Monitors(display);
  std::erase_if(monitors, [&](const X11Monitor& m) { return m.id == own; });
  return monitors;
}

// The first x from `x` on where a region of width x height pixels at height `y` overlaps none
// of the monitors: beside the main display unless another display (another program's virtual
// display, say) already stands there, then to the right of it.
int clearOf(const std::vector<X11Monitor>& monitors, int x, int y, int width, int height) {
  for (std::size_t round = 0; round <= monitors.size(); ++round) {
    const auto overlapping = std::find_if(monitors.begin(), monitors.end(), [&](const X11Monitor& m) {
      return x < m.x + m.width && m.x < x + width && y < m.y + m.height && m.y < y + height;
    });
    if (overlapping == monitors.end()) break;
    x = overlapping->x + overlapping->width;
  }
  return x;
}

std::optional<X11Monitor> monitorNamed(Display* display, Atom name) {
  for (const X11Monitor& m : listX11Monitors(display)) {
    if (m.id == name) return m;
  }
  return std::nullopt;
}

// Adds `name` to the root property that lists the application's virtual displays, or takes it
// off, under a server grab so that two writers never lose a name.
void listName(Display* display, Atom name, bool add) {
  const Window root = DefaultRootWindow(display);
  const Atom property = XInternAtom(display, DisplaySystemX11::kVirtualDisplaysProperty, False);
  XGrabServer(display);
  std::vector<unsigned long> names = readX11Property32(display, root, property, XA_ATOM, 1024);
  const bool listed = std::find(names.begin(), names.end(), name) != names.end();
  if (add && !listed) names.push_back(name);
  if (!add) std::erase(names, name);
  if (add != listed) {
    if (names.empty()) {
      XDeleteProperty(display, root, property);
    } else {
      XChangeProperty(display, root, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(names.data()), static_cast<int>(names.size()));
    }
  }
  XUngrabServer(display);
  XFlush(display);
}

std::string serverName(Display* display) { return DisplayString(display); }

// The journal's record, written before the first change: the server, the monitor's name and
// the canvas as it was (pixels and millimetres).
bool writeJournal(const std::filesystem::path& file, Display* display, const std::string& name) {
  const int screen = DefaultScreen(display);
  const nlohmann::json record = {
      {"display", serverName(display)},
      {"monitor", name},
      {"canvas", {DisplayWidth(display, screen), DisplayHeight(display, screen), DisplayWidthMM(display, screen),
                  DisplayHeightMM(display, screen)}}};
  platform::OwnDirectory::makeLast(file.parent_path());  // the write below says what went wrong
  if (const int error = platform::replaceFileAtomically(file, record.dump(), 0600)) {
    platform::logError("machine", "virtual display journal not written to {}: error {}", file.string(), error);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<VirtualDisplayX11> VirtualDisplayX11::create(const std::string& display_name, const std::string& name,
                                                             int width, int height,
                                                             std::optional<std::filesystem::path> journal) {
  if (name.empty()) return nullptr;
  auto connection = X11Connection::open(display_name);
  if (!connection || !hasRandR15(connection->get())) return nullptr;
  const Atom atom = XInternAtom(connection->get(), name.c_str(), False);
  if (atom == None) return nullptr;
  // Nothing changes on the server that the next start could not put back.
  if (journal && !writeJournal(*journal, connection->get(), name)) return nullptr;
  std::unique_ptr<VirtualDisplayX11> result(new VirtualDisplayX11(std::move(connection), atom, std::move(journal)));
  if (!result->apply(width, height)) return nullptr;  // the destructor takes away what was set up
  return result;
}

VirtualDisplayX11::VirtualDisplayX11(std::unique_ptr<X11Connection> connection, unsigned long atom,
                                     std::optional<std::filesystem::path> journal)
    : connection_(std::move(connection)), atom_(atom), journal_(std::move(journal)) {}

VirtualDisplayX11::~VirtualDisplayX11() {
  if (connection_->isBroken()) return;
  Display* display = connection_->get();
  X11ErrorTrap trap(display);
  if (monitorNamed(display, atom_)) XRRDeleteMonitor(display, DefaultRootWindow(display), atom_);
  registerName(false);
  fitCanvas(0, 0);
  if (trap.sync() == 0 && journal_) platform::removeFileDurably(*journal_);
}

bool VirtualDisplayX11::undoLeftovers(const std::string& display_name, const std::filesystem::path& journal,
                                      const platform::InstanceLock& /*owner*/) {
  const platform::FileContents contents = platform::readRegularFileNoFollow(journal, kMaxJournalSize);
  if (contents.error == ENOENT) return true;
  const auto record = contents.error == 0 ? platform::parseJsonText(contents.bytes) : std::nullopt;
  const bool readable = record && record->is_object() && (*record)["display"].is_string() &&
                        (*record)["monitor"].is_string() && (*record)["canvas"].is_array() &&
                        (*record)["canvas"].size() == 4 &&
                        std::all_of((*record)["canvas"].begin(), (*record)["canvas"].end(),
                                    [](const nlohmann::json& n) { return n.is_number_integer(); });
  if (!readable) {
    platform::logError("machine", "virtual display journal {} does not read ({}); set aside", journal.string(),
                       contents.error != 0 ? platform::fileErrorText(contents.error) : "not a journal");
    platform::setAside(journal);
    return false;
  }
  auto connection = X11Connection::open(display_name);
  if (!connection) return false;
  Display* display = connection->get();
  if ((*record)["display"].get<std::string>() != serverName(display)) return true;  // another server's
  const std::string name = (*record)["monitor"].get<std::string>();
  const auto& canvas = (*record)["canvas"];
  X11ErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  const Atom atom = XInternAtom(display, name.c_str(), False);
  if (monitorNamed(display, atom)) XRRDeleteMonitor(display, root, atom);
  listName(display, atom, false);
  // The canvas as it was, yet never smaller than the displays still on it (another program's
  // virtual display made since).
  int width = canvas[0].get<int>(), height = canvas[1].get<int>();
  const bool recorded = width > 0 && height > 0;
  for (const X11Monitor& m : monitorsExcept(display, atom)) {
    width = std::max(width, m.x + m.width);
    height = std::max(height, m.y + m.height);
  }
  const int screen = DefaultScreen(display);
  if (recorded && (DisplayWidth(display, screen) != width || DisplayHeight(display, screen) != height)) {
    // Millimetres as recorded, in proportion where the canvas had to stay larger.
    const auto millimetres = [](int recorded_mm, int recorded_px, int now_px) {
      return std::max(1, recorded_px > 0
                             ? static_cast<int>(std::lround(static_cast<double>(recorded_mm) * now_px / recorded_px))
                             : recorded_mm);
    };
    XRRSetScreenSize(display, root, width, height, millimetres(canvas[2].get<int>(), canvas[0].get<int>(), width),
                     millimetres(canvas[3].get<int>(), canvas[1].get<int>(), height));
  }
  if (trap.sync() != 0) {
    platform::logError("machine", "what an earlier run changed on the X display was not all put back");
    return false;
  }
  platform::logInfo("machine", "put back the virtual display \"{}\" an earlier run left on {}", name, serverName(display));
  platform::removeFileDurably(journal);
  return true;
}

bool VirtualDisplayX11::apply(int width, int height) {
  if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) return false;
  if (connection_->isBroken()) return false;
  const int old_width = width_, old_height = height_;
  if (setMonitor(width, height)) {
    width_ = width;
    height_ = height;
    return true;
  }
  // Put back what was there before, so that a refused size changes nothing.
  if (defined_) setMonitor(old_width, old_height);
  return false;
}

bool VirtualDisplayX11::setMonitor(int width, int height) {
  Display* display = connection_->get();
  const Window root = DefaultRootWindow(display);
  const auto others = monitorsExcept(display, atom_);
  const auto main = mainMonitor(others);
  if (!main) return false;
  const int pixel_width = kOwnVirtualDisplayScale * width, pixel_height = kOwnVirtualDisplayScale * height;
  const int y = main->y;
  const int x = clearOf(others, main->x + main->width, y, pixel_width, pixel_height);

  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(display, root, &min_w, &min_h, &max_w, &max_h)) return false;
  int need_w = x + pixel_width, need_h = y + pixel_height;
  for (const X11Monitor& m : others) {
    need_w = std::max(need_w, m.x + m.width);
    need_h = std::max(need_h, m.y + m.height);
  }
  if (need_w > max_w || need_h > max_h) return false;

  X11ErrorTrap trap(display);
  if (monitorNamed(display, atom_)) XRRDeleteMonitor(display, root, atom_);
  if (trap.sync() != 0) return false;
  defined_ = false;
  fitCanvas(need_w, need_h);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  if (!monitor) return false;
  monitor->name = atom_;
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = pixel_width;
  monitor->height = pixel_height;
  monitor->mwidth = panelMillimetres(width);
  monitor->mheight = panelMillimetres(height);
  XRRSetMonitor(display, root, monitor);
  XRRFreeMonitors(monitor);
  if (trap.sync() != 0) return false;
  defined_ = true;
  registerName(true);
  return trap.sync() == 0;
}

// Makes the canvas just large enough for the other monitors and, when given, an extent of
// our own; the canvas follows the display rather than staying at its largest size.
void VirtualDisplayX11::fitCanvas(int need_w, int need_h) {
  Display* display = connection_->get();
  const Window root = DefaultRootWindow(display);
  for (const X11Monitor& m : monitorsExcept(display, atom_)) {
    need_w = std::max(need_w, m.x + m.width);
    need_h = std::max(need_h, m.y + m.height);
  }
  if (need_w <= 0 || need_h <= 0) return;
  const int screen = DefaultScreen(display);
  const int current_w = DisplayWidth(display, screen), current_h = DisplayHeight(display, screen);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  if (attributes.width == need_w && attributes.height == need_h) return;
  const double mm_per_px_w = current_w > 0 ? static_cast<double>(DisplayWidthMM(display, screen)) / current_w : 0.26;
  const double mm_per_px_h = current_h > 0 ? static_cast<double>(DisplayHeightMM(display, screen)) / current_h : 0.26;
  XRRSetScreenSize(display, root, need_w, need_h, std::max(1, static_cast<int>(std::lround(need_w * mm_per_px_w))),
                   std::max(1, static_cast<int>(std::lround(need_h * mm_per_px_h))));
}

void VirtualDisplayX11::registerName(bool add) { listName(connection_->get(), atom_, add); }

bool VirtualDisplayX11::isInHiDPIMode() {
  if (connection_->isBroken()) return false;
  const auto monitor = monitorNamed(connection_->get(), atom_);
  return monitor && monitor->width == kOwnVirtualDisplayScale * width_ &&
         monitor->height == kOwnVirtualDisplayScale * height_;
}

bool VirtualDisplayX11::selectHiDPIMode() {
  if (isInHiDPIMode()) return true;
  return !connection_->isBroken() && width_ > 0 && setMonitor(width_, height_);
}

void VirtualDisplayX11::placeBesideMainDisplay() {
  if (!connection_->isBroken() && width_ > 0) setMonitor(width_, height_);
}

bool VirtualDisplayFactoryX11::isSupported() {
  auto connection = X11Connection::open(display_name_);
  if (!connection || !hasRandR15(connection->get())) return false;
  Display* display = connection->get();
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(display, DefaultRootWindow(display), &min_w, &min_h, &max_w, &max_h)) return false;
  const int screen = DefaultScreen(display);
  return max_w > DisplayWidth(display, screen) || max_h > DisplayHeight(display, screen);
}

std::string VirtualDisplayFactoryX11::ownerMark(const std::optional<std::filesystem::path>& journal) {
  if (!journal) return std::to_string(::getpid());
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(journal->parent_path(), ignored);
  const auto pairs = platform::sha256HexPairs(platform::Sha256::of(platform::utf8Data(folder.string())));
  return pairs[0] + pairs[1] + pairs[2] + pairs[3];
}

std::unique_ptr<VirtualDisplay> VirtualDisplayFactoryX11::create(const std::string& name, int width, int height) {
  return VirtualDisplayX11::create(display_name_, name + " (" + owner_mark_ + ")", width, height, journal_);
}

}  // namespace kv::machine
