#include "app/machine/event_poster_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/machine/x11_key_map.h"
#include "app/machine/x11_monitors.h"
#include "platform/log.h"

namespace kv::machine {
namespace {

struct ModifierKey {
  std::uint64_t flag;
  KeySym keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {modifier_flag::shift, XK_Shift_L},
    {modifier_flag::control, XK_Control_L},
    {modifier_flag::option, XK_Alt_L},
    {modifier_flag::command, XK_Super_L},
};

constexpr unsigned int kButtonLeft = 1;
constexpr unsigned int kButtonMiddle = 2;
constexpr unsigned int kButtonRight = 3;
constexpr unsigned int kWheelUp = 4;
constexpr unsigned int kWheelDown = 5;
constexpr unsigned int kWheelLeft = 6;
constexpr unsigned int kWheelRight = 7;
constexpr std::int64_t kPhaseBegan = 1;
constexpr std::int64_t kMomentumBegin = 1;

unsigned int xButtonOf(int mouse_button) {
  return mouse_button == 1 ? kButtonRight : mouse_button == 2 ? kButtonMiddle : kButtonLeft;
}

bool isDown(MouseEventType type) {
  return type == MouseEventType::left_down || type == MouseEventType::right_down || type == MouseEventType::other_down;
}

bool isUp(MouseEventType type) {
  return type == MouseEventType::left_up || type == MouseEventType::right_up || type == MouseEventType::other_up;
}

// UTF-16 to characters; a lone surrogate is dropped.
std::vector<char32_t> charactersOf(const std::u16string& units) {
  std::vector<char32_t> result;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        result.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) continue;
    result.push_back(unit);
  }
  return result;
}

}  // namespace

std::unique_ptr<EventPosterX11> EventPosterX11::open(platform::RunLoop& main_loop, const std::string& display_name,
                                                     std::string* failure) {
  auto connection = X11Connection::open(display_name, failure);
  if (!connection || !connection->hasExtension("XTEST", "input injection", failure)) return nullptr;
  return std::unique_ptr<EventPosterX11>(new EventPosterX11(main_loop, std::move(connection)));
}

EventPosterX11::EventPosterX11(platform::RunLoop& main_loop, std::unique_ptr<X11Connection> connection)
    : main_loop_(main_loop), connection_(std::move(connection)) {
  Display* display = connection_->get();
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  int per_keycode = 0;
  const XOwned<KeySym> owned_map(
      XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per_keycode));
  if (const KeySym* map = owned_map.get()) {
    for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - min_keycode) * per_keycode;
      if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back({static_cast<unsigned int>(keycode), 0, {}});
      }
    }
  }
}

EventPosterX11::~EventPosterX11() {
  resume_.cancel();
  restore_.cancel();
  if (connection_->isBroken()) return;
  Display* display = connection_->get();
  for (const auto& [code, keycode] : pressed_keys_) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  for (unsigned int button : pressed_buttons_) XTestFakeButtonEvent(display, button, False, CurrentTime);
  restoreRestedSpares(true);
  XSync(display, False);
}

bool EventPosterX11::canPost() { return !connection_->isBroken(); }

void EventPosterX11::post(const InjectedEvent& event) {
  if (connection_->isBroken()) return;
  const bool waiting = !queue_.empty();
  if (event.kind == InjectedEvent::Kind::key && !event.unicode.empty()) {
    // Text is typed on the key-down; its key-up has nothing left to do.
    if (!event.key_down) return;
    for (char32_t character : charactersOf(event.unicode)) queue_.push_back(character);
  } else {
    queue_.push_back(event);
  }
  if (!waiting) drain();
}

void EventPosterX11::drain() {
  if (connection_->isBroken()) {
    queue_.clear();
    return;
  }
  readEvents();
  Display* display = connection_->get();
  while (!queue_.empty()) {
    if (auto* character = std::get_if<char32_t>(&queue_.front())) {
      Clock::duration wait{};
      if (!typeCharacter(*character, wait)) {
        XFlush(display);
        const double seconds = std::chrono::duration<double>(wait).count();
        resume_ = main_loop_.schedule(seconds, [this] { drain(); });
        return;
      }
    } else {
      perform(std::get<InjectedEvent>(queue_.front()));
    }
    queue_.pop_front();
  }
  XFlush(display);
  scheduleRestore();
}

void EventPosterX11::perform(const InjectedEvent& event) {
  switch (event.kind) {
    case InjectedEvent::Kind::mouse:
      performMouse(event);
      return;
    case InjectedEvent::Kind::scroll:
      performScroll(event);
      return;
    case InjectedEvent::Kind::key:
      performKey(event);
      return;
  }
}

bool EventPosterX11::moveTo(const core::DesktopPoint& location) {
  if (!std::isfinite(location.x) || !std::isfinite(location.y)) return false;
  Display* display = connection_->get();
  const auto monitors = listX11Monitors(display);
  const core::DesktopPoint pixel = x11PixelOfPoint(monitors, location);
  // Drop the fraction: a point just short of an edge stays on the display's last pixel.
  const int x = static_cast<int>(std::clamp(std::floor(pixel.x), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  const int y = static_cast<int>(std::clamp(std::floor(pixel.y), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // A server keeps the pointer on the screens its outputs show (CRTCs), so it may stop short
  // of a region without an output, such as the viewer's own display. Where it stopped, a press
  // would land on something else.
  const X11Monitor* target = x11MonitorAtPoint(monitors, location);
  if (!target || !target->outputs.empty()) return true;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  const bool placed = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x,
                                    &window_y, &mask) &&
                      root_x == x && root_y == y;
  if (!placed && !reported_unreachable_) {
    platform::logError("machine", "the X server keeps the pointer off {} (asked for {},{}, it stays at {},{}); "
                       "presses there are left out", target->name, x, y, root_x, root_y);
  }
  reported_unreachable_ = !placed;
  return placed;
}

void EventPosterX11::performMouse(const InjectedEvent& event) {
  Display* display = connection_->get();
  const bool placed = moveTo(event.location);
  const unsigned int button = xButtonOf(event.mouse_button);
  if (isDown(event.mouse_type)) {
    if (!placed) return;
    const auto added = pressMissingModifiers(event.flags);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    releaseKeycodes(added);
    pressed_buttons_.insert(button);
  } else if (isUp(event.mouse_type)) {
    if (!pressed_buttons_.count(button)) return;  // its press was left out
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    pressed_buttons_.erase(button);
  }
}

void EventPosterX11::performScroll(const InjectedEvent& event) {
  Display* display = connection_->get();
  if (!moveTo(event.location)) return;
  if (event.scroll_phase == kPhaseBegan || event.momentum_phase == kMomentumBegin) {
    scroll_pixels_x_ = 0;
    scroll_pixels_y_ = 0;
  }
  scroll_pixels_y_ += event.wheel1;
  scroll_pixels_x_ += event.wheel2;
  const auto clicksOf = [](double& pixels) {
    const int clicks = static_cast<int>(pixels / kPixelsPerWheelClick);  // toward zero
    pixels -= static_cast<double>(clicks) * kPixelsPerWheelClick;
    return clicks;
  };
  const int vertical = clicksOf(scroll_pixels_y_);
  const int horizontal = clicksOf(scroll_pixels_x_);
  // Positive deltas scroll up and left, as the wheel rolled away from the user does.
  const unsigned int vertical_button = vertical > 0 ? kWheelUp : kWheelDown;
  const unsigned int horizontal_button = horizontal > 0 ? kWheelLeft : kWheelRight;
  for (int i = 0; i < std::abs(vertical); ++i) {
    XTestFakeButtonEvent(display, vertical_button, True, CurrentTime);
    XTestFakeButtonEvent(display, vertical_button, False, CurrentTime);
  }
  for (int i = 0; i < std::abs(horizontal); ++i) {
    XTestFakeButtonEvent(display, horizontal_button, True, CurrentTime);
    XTestFakeButtonEvent(display, horizontal_button, False, CurrentTime);
  }
}

void EventPosterX11::performKey(const InjectedEvent& event) {
  Display* display = connection_->get();
  if (event.key_down) {
    auto keysym = keysymForKeyCode(event.key_code);
    if (!keysym) return;
    const KeyCode keycode = XKeysymToKeycode(display, *keysym);
    if (keycode == 0) return;  // the layout has no such key
    std::vector<unsigned int> added;
    if (modifierFlagOfKey(event.key_code) == 0) added = pressMissingModifiers(event.flags);
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    releaseKeycodes(added);
    pressed_keys_[event.key_code] = keycode;
    return;
  }
  unsigned int keycode = 0;
  if (auto held = pressed_keys_.find(event.key_code); held != pressed_keys_.end()) {
    keycode = held->second;  // the key pressed then, even if the layout changed since
    pressed_keys_.erase(held);
  } else if (auto keysym = keysymForKeyCode(event.key_code)) {
    keycode = XKeysymToKeycode(display, *keysym);
  }
  if (keycode != 0) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
}

std::vector<unsigned int> EventPosterX11::pressMissingModifiers(std::uint64_t flags) {
  std::vector<unsigned int> added;
  Display* display = connection_->get();
  for (const auto& modifier : kModifierKeys) {
    if ((flags & modifier.flag) == 0) continue;
    const bool held = std::any_of(pressed_keys_.begin(), pressed_keys_.end(),
                                  [&](const auto& entry) { return modifierFlagOfKey(entry.first) == modifier.flag; });
    if (held) continue;
    const KeyCode keycode = XKeysymToKeycode(display, modifier.keysym);
    if (keycode == 0) continue;
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    added.push_back(keycode);
  }
  return added;
}

void EventPosterX11::releaseKeycodes(const std::vector<unsigned int>& keycodes) {
  for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) {
    XTestFakeKeyEvent(connection_->get(), *it, False, CurrentTime);
  }
}

void EventPosterX11::tapKeycode(unsigned int keycode) {
  XTestFakeKeyEvent(connection_->get(), keycode, True, CurrentTime);
  XTestFakeKeyEvent(connection_->get(), keycode, False, CurrentTime);
  ++typed_characters_;
}

bool EventPosterX11::typeCharacter(char32_t character, Clock::duration& wait) {
  const auto keysym = keysymForCharacter(character);
  if (!keysym) return true;  // nothing to type
  Display* display = connection_->get();
  if (*keysym == XK_Return || *keysym == XK_Tab) {
    if (const KeyCode keycode = XKeysymToKeycode(display, *keysym)) tapKeycode(keycode);
    return true;
  }
  const auto now = Clock::now();
  for (auto& spare : spares_) {
    if (spare.keysym == *keysym) {
      tapKeycode(spare.keycode);
      spare.last_used = now;
      return true;
    }
  }
  if (spares_.empty()) return true;  // a layout without free keycodes cannot type it
  auto spare = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
    if ((a.keysym == 0) != (b.keysym == 0)) return a.keysym == 0;  // empty ones first
    return a.last_used < b.last_used;
  });
  const auto settle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRemapSettleSeconds));
  if (spare->keysym != 0 && now - spare->last_used < settle) {
    wait = settle - (now - spare->last_used);
    return false;
  }
  setSpare(*spare, *keysym);
  tapKeycode(spare->keycode);
  spare->last_used = now;
  return true;
}

void EventPosterX11::setSpare(Spare& spare, unsigned long keysym) {
  // Both levels alike, so a held Shift does not change the character.
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(connection_->get(), static_cast<int>(spare.keycode), keysym == 0 ? 1 : 2, syms, 1);
  spare.keysym = keysym;
}

void EventPosterX11::scheduleRestore() {
  if (restore_.isPending()) return;
  if (std::none_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym != 0; })) return;
  restore_ = main_loop_.schedule(kRestoreAfterSeconds, [this] {
    restoreRestedSpares(false);
    XFlush(connection_->get());
    scheduleRestore();
  });
}

void EventPosterX11::restoreRestedSpares(bool all) {
  if (connection_->isBroken()) return;
  const auto now = Clock::now();
  const auto rest = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRestoreAfterSeconds));
  for (auto& spare : spares_) {
    if (spare.keysym == 0) continue;
    if (!all && now - spare.last_used < rest) continue;
    setSpare(spare, NoSymbol);
  }
}

void EventPosterX11::readEvents() {
  Display* display = connection_->get();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Keep our own idea of the layout current (our remaps and anybody else's).
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

}  // namespace kv::machine
