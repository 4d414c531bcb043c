#include "app/machine/remote_input_controller.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/machine/mac_key_codes.h"

namespace kv::machine {
namespace {

constexpr std::size_t kTextChunkUnits = 20;
constexpr std::int64_t kPhaseBegan = 1;
constexpr std::int64_t kMomentumBegin = 1;
constexpr std::uint64_t kTextBlockingModifiers = modifier_flag::control | modifier_flag::option | modifier_flag::command;

// 1 right, 2 other, anything else left.
int mouseButtonOf(std::int64_t button) { return button == 1 ? 1 : button == 2 ? 2 : 0; }

MouseEventType downType(int mouse_button) {
  return mouse_button == 1 ? MouseEventType::right_down
         : mouse_button == 2 ? MouseEventType::other_down
                             : MouseEventType::left_down;
}

MouseEventType upType(int mouse_button) {
  return mouse_button == 1 ? MouseEventType::right_up
         : mouse_button == 2 ? MouseEventType::other_up
                             : MouseEventType::left_up;
}

std::int32_t wheelValue(double rounded) {
  // The lease keeps deltas within +-10,000; clamp anyway so the conversion is always defined.
  return static_cast<std::int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}

}  // namespace

std::optional<core::DesktopPoint> RemoteInputController::mapPosition(
    const std::optional<core::DesktopPoint>& position) const {
  if (!geometry || !position) return std::nullopt;
  const double x = position->x;
  const double y = position->y;
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
  const core::DesktopRect& bounds = geometry->logical_bounds;
  return core::DesktopPoint{bounds.x + std::max(0.0, std::min(x * bounds.width, bounds.width - 0.001)),
                            bounds.y + std::max(0.0, std::min(y * bounds.height, bounds.height - 0.001))};
}

void RemoteInputController::handle(const core::InputEvent& event) {
  using core::InputKind;
  if (!poster_->canPost()) {
    releaseAll();
    throw InputError();
  }
  if (event.kind == InputKind::lease) return;
  if (event.kind == InputKind::releaseAll) {
    releaseAll();
    return;
  }
  const std::optional<core::DesktopPoint> point = mapPosition(event.position);

  switch (event.kind) {
    case InputKind::click: {
      if (!point || !held_buttons_.empty()) return;
      const int button = mouseButtonOf(event.button);
      postMouse(downType(button), button, *point, event.click_count, modifier_flags_);
      postMouse(upType(button), button, *point, event.click_count, modifier_flags_);
      pointer_ = *point;
      return;
    }
    case InputKind::pointer: {
      if (!point) return;
      MouseEventType type = MouseEventType::moved;
      int button = 0;
      if (held_buttons_.count(0)) {
        type = MouseEventType::left_dragged;
      } else if (held_buttons_.count(1)) {
        type = MouseEventType::right_dragged;
        button = 1;
      } else if (held_buttons_.count(2)) {
        type = MouseEventType::other_dragged;
        button = 2;
      }
      postMouse(type, button, *point, std::nullopt, modifier_flags_);
      pointer_ = *point;
      return;
    }
    case InputKind::buttonDown: {
      if (!point || !event.press_id || held_buttons_.count(event.button)) return;
      held_buttons_[event.button] = *event.press_id;
      const int button = mouseButtonOf(event.button);
      postMouse(downType(button), button, *point, 1, modifier_flags_);
      pointer_ = *point;
      return;
    }
    case InputKind::buttonUp: {
      auto held = held_buttons_.find(event.button);
      if (held == held_buttons_.end() || !event.press_id || held->second != *event.press_id) return;
      const core::DesktopPoint location = point.value_or(pointer_);
      const int button = mouseButtonOf(event.button);
      postMouse(upType(button), button, location, 1, modifier_flags_);
      pointer_ = location;
      held_buttons_.erase(held);
      return;
    }
    case InputKind::scroll:
      if (point) pointer_ = *point;
      scroll(event);
      return;
    case InputKind::text:
      if (!event.text || (modifier_flags_ & kTextBlockingModifiers) != 0) return;
      typeText(*event.text);
      return;
    case InputKind::keyDown: {
      if (!event.key_code || *event.key_code >= 128) return;
      held_keys_.insert(*event.key_code);
      modifier_flags_ = event.modifier_flags;
      postKey(*event.key_code, true, modifier_flags_ | keyFlags(*event.key_code));
      return;
    }
    case InputKind::keyUp: {
      if (!event.key_code) return;
      if (held_keys_.erase(*event.key_code) == 0) return;
      modifier_flags_ = event.modifier_flags;
      postKey(*event.key_code, false, modifier_flags_ | keyFlags(*event.key_code));
      return;
    }
    case InputKind::lease:
    case InputKind::releaseAll:
      return;
  }
}

void RemoteInputController::scroll(const core::InputEvent& event) {
  if (event.scroll_phase == kPhaseBegan || event.momentum_phase == kMomentumBegin) scroll_remainder_ = {};
  const double dx = event.delta_x + scroll_remainder_.x;
  const double dy = event.delta_y + scroll_remainder_.y;
  // Deltas that are not numbers cannot be scrolled, and must not poison the remainder.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  const double rounded_x = std::round(dx);
  const double rounded_y = std::round(dy);
  scroll_remainder_ = {dx - rounded_x, dy - rounded_y};
  if (!event.scroll_phase && !event.momentum_phase && rounded_x == 0 && rounded_y == 0) return;

  InjectedEvent scroll_event;
  scroll_event.kind = InjectedEvent::Kind::scroll;
  scroll_event.wheel1 = wheelValue(rounded_y);
  scroll_event.wheel2 = wheelValue(rounded_x);
  scroll_event.location = pointer_;
  scroll_event.continuous = true;
  scroll_event.point_delta_axis1 = rounded_y;
  scroll_event.point_delta_axis2 = rounded_x;
  scroll_event.scroll_phase = event.scroll_phase;
  scroll_event.momentum_phase = event.momentum_phase;
  scroll_event.flags = modifier_flags_;
  poster_->post(scroll_event);
}

void RemoteInputController::typeText(const std::string& text) {
  const QString utf16 = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const std::u16string units(reinterpret_cast<const char16_t*>(utf16.utf16()), static_cast<std::size_t>(utf16.size()));
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t length = std::min(kTextChunkUnits, units.size() - start);
    const bool is_last = start + length == units.size();
    // Never split a surrogate pair between two chunks.
    if (!is_last && length > 1 && units[start + length - 1] >= 0xD800 && units[start + length - 1] <= 0xDBFF) --length;
    const std::u16string chunk = units.substr(start, length);
    for (bool down : {true, false}) {
      InjectedEvent key;
      key.kind = InjectedEvent::Kind::key;
      key.key_code = 0;
      key.key_down = down;
      key.unicode = chunk;
      key.flags = modifier_flags_;
      poster_->post(key);
    }
    start += length;
  }
}

void RemoteInputController::releaseAll() {
  modifier_flags_ = 0;
  for (std::uint16_t key : held_keys_) postKey(key, false, 0);
  held_keys_.clear();
  for (const auto& [button_value, press_id] : held_buttons_) {
    const int button = mouseButtonOf(button_value);
    postMouse(upType(button), button, pointer_, 1, 0);
  }
  held_buttons_.clear();
  scroll_remainder_ = {};
}

void RemoteInputController::perform(core::MacCommand command) {
  const CommandAction action = commandAction(command);
  if (const auto* shortcut = std::get_if<CommandShortcut>(&action)) {
    runShortcut(*shortcut);
  } else if (const auto* desktop = std::get_if<DesktopAction>(&action)) {
    commands_->perform(*desktop);
  } else if (const auto* launch = std::get_if<CommandLaunch>(&action)) {
    commands_->launch(*launch);
  }
}

void RemoteInputController::runShortcut(const CommandShortcut& shortcut) {
  // A fresh source with the hardware's state, at the HID tap: the shortcut then looks like
  // keys pressed on this machine's own keyboard.
  std::uint64_t flags = 0;
  for (const auto& modifier : shortcut.modifiers) {
    flags |= modifier.flag;
    postKey(modifier.key_code, true, flags, EventTap::hid, EventSourceState::hid_system);
  }
  postKey(shortcut.key_code, true, flags | keyFlags(shortcut.key_code), EventTap::hid, EventSourceState::hid_system);
  postKey(shortcut.key_code, false, flags | keyFlags(shortcut.key_code), EventTap::hid, EventSourceState::hid_system);
  for (auto it = shortcut.modifiers.rbegin(); it != shortcut.modifiers.rend(); ++it) {
    flags &= ~it->flag;
    postKey(it->key_code, false, flags, EventTap::hid, EventSourceState::hid_system);
  }
}

void RemoteInputController::postMouse(MouseEventType type, int button, core::DesktopPoint location,
                                      std::optional<std::int64_t> click_state, std::uint64_t flags) {
  InjectedEvent event;
  event.kind = InjectedEvent::Kind::mouse;
  event.mouse_type = type;
  event.mouse_button = button;
  event.location = location;
  event.click_state = click_state;
  event.flags = flags;
  poster_->post(event);
}

void RemoteInputController::postKey(std::uint16_t key_code, bool down, std::uint64_t flags, EventTap tap,
                                    EventSourceState source) {
  InjectedEvent event;
  event.kind = InjectedEvent::Kind::key;
  event.key_code = key_code;
  event.key_down = down;
  event.flags = flags;
  event.tap = tap;
  event.source = source;
  poster_->post(event);
}

}  // namespace kv::machine
