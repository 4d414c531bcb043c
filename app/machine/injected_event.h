#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/desktop_geometry.h"

namespace kv::machine {

// The stamp every event of ours carries in its source user-data field (integer field 42): the
// letters QVLKTW read as a big-endian number. The local input blocker lets exactly these through.
constexpr std::uint64_t kInjectedEventStamp = 0x51564C4B5457ULL;

// Where an event enters the system's event stream.
enum class EventTap { hid = 0, session = 1 };

// The event source an event is made from: the private state every remote event uses, or the
// system-wide state of the hardware, for command shortcuts.
enum class EventSourceState { private_state = -1, hid_system = 1 };

// Mouse event types, with the platform's numbers.
enum class MouseEventType : int {
  left_down = 1,
  left_up = 2,
  right_down = 3,
  right_up = 4,
  moved = 5,
  left_dragged = 6,
  right_dragged = 7,
  other_down = 25,
  other_up = 26,
  other_dragged = 27,
};

// Event flag bits of the modifier keys.
namespace modifier_flag {
constexpr std::uint64_t shift = 0x20000;
constexpr std::uint64_t control = 0x40000;
constexpr std::uint64_t option = 0x80000;
constexpr std::uint64_t command = 0x100000;
constexpr std::uint64_t numeric_pad = 0x200000;
constexpr std::uint64_t secondary_fn = 0x800000;
}  // namespace modifier_flag

// One synthetic input event as the input controller posts it. X has no field for the stamp or
// the tap; they travel here so the model stays whole, and X11 tells our events apart by their
// XTEST source device instead (see InjectedInputRecognizerX11).
struct InjectedEvent {
  enum class Kind { mouse, scroll, key };

  Kind kind = Kind::mouse;
  EventTap tap = EventTap::session;
  EventSourceState source = EventSourceState::private_state;
  std::uint64_t flags = 0;
  std::uint64_t user_data = kInjectedEventStamp;  // integer field 42

  // Mouse events.
  MouseEventType mouse_type = MouseEventType::moved;
  int mouse_button = 0;                 // 0 left, 1 right, 2 other
  core::DesktopPoint location;          // global desktop points
  std::optional<std::int64_t> click_state;  // integer field 1

  // Scroll events, in pixels; `location` is where the pointer is.
  std::int32_t wheel1 = 0;  // vertical
  std::int32_t wheel2 = 0;  // horizontal
  bool continuous = false;  // integer field 88
  double point_delta_axis1 = 0;  // double field 96
  double point_delta_axis2 = 0;  // double field 97
  std::optional<std::int64_t> scroll_phase;    // integer field 99
  std::optional<std::int64_t> momentum_phase;  // integer field 123

  // Key events.
  std::uint16_t key_code = 0;  // the platform's virtual key code
  bool key_down = false;
  std::u16string unicode;  // text to type with this key event, as UTF-16

  bool operator==(const InjectedEvent&) const = default;
};

// Where the input controller posts its events. The X11 backend is EventPosterX11; tests use
// FakeEventPoster. Called on the main thread.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // The system lets this process post input events.
  virtual bool canPost() = 0;
  // Posts one event; an event the system cannot make is dropped silently.
  virtual void post(const InjectedEvent& event) = 0;
};

}  // namespace kv::machine
