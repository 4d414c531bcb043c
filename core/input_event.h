#pragma once

// One unit of remote input that the viewer sends: a pointer move, a click, a button press or
// release, a scroll step, typed text, a key press or release, a request to release everything
// held, or a bare keep-alive of the input lease. Events arrive inside control packets; the input
// lease (input_lease.h) checks every one before anything is injected.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/desktop_geometry.h"
#include "core/wire_json.h"
#include "platform/encoding.h"

namespace kv::core {

// Travels as its case name, in lower camel case (unlike the other enumerations of the model).
enum class InputKind {
  click,       // a click at a position
  pointer,     // the pointer moves to a position
  buttonDown,  // a mouse button goes down at a position
  buttonUp,    // a mouse button goes up
  scroll,      // one scroll step
  text,        // a piece of typed text
  keyDown,     // a key goes down
  keyUp,       // a key goes up
  releaseAll,  // release every key and button the viewer holds
  lease,       // nothing to inject; renews the input lease
};

// All cases in declaration order. caseNamed<InputKind>(text) matches the exact, case-sensitive
// name only; caseName(kind) gives the name back.
template <>
struct JsonEnumCases<InputKind> {
  static constexpr std::array cases{
      std::pair{InputKind::click, std::string_view("click")},
      std::pair{InputKind::pointer, std::string_view("pointer")},
      std::pair{InputKind::buttonDown, std::string_view("buttonDown")},
      std::pair{InputKind::buttonUp, std::string_view("buttonUp")},
      std::pair{InputKind::scroll, std::string_view("scroll")},
      std::pair{InputKind::text, std::string_view("text")},
      std::pair{InputKind::keyDown, std::string_view("keyDown")},
      std::pair{InputKind::keyUp, std::string_view("keyUp")},
      std::pair{InputKind::releaseAll, std::string_view("releaseAll")},
      std::pair{InputKind::lease, std::string_view("lease")},
  };
};

struct InputEvent {
  platform::Uuid session_epoch;        // the authorised session epoch the event belongs to
  std::uint64_t sequence = 0;          // the sender's running number; rises from event to event
  std::uint64_t geometry_revision = 0; // the geometry revision the position refers to
  InputKind kind = InputKind::pointer;
  std::optional<DesktopPoint> position;  // x and y normalised to 0..1 across the shared display
  double delta_x = 0;                    // scroll amounts
  double delta_y = 0;
  std::optional<std::string> text;       // text to type
  std::optional<std::uint16_t> key_code; // the host's virtual key code of a key event
  std::uint64_t modifier_flags = 0;      // modifier-key state, in the layout of the event flags
  std::int64_t button = 0;               // 0 left, 1 right, 2 other (centre)
  std::int64_t click_count = 1;          // 1 single, 2 double, 3 triple
  std::optional<platform::Uuid> press_id;
  std::optional<std::int64_t> scroll_phase;    // 0 none, 1 began, 2 changed, 4 ended, 8 cancelled, 128 may begin
  std::optional<std::int64_t> momentum_phase;  // 0 none, 1 begin, 2 continue, 3 end

  // All fields equal; doubles compare as numbers, an absent optional equals only an absent one.
  bool operator==(const InputEvent&) const = default;

  // Throws JsonError for a non-finite delta or position.
  Json toJson() const;
  // Throws JsonError for a missing required key, a wrong type, an integer out of its field's
  // range, an unknown kind or a malformed UUID. The values themselves are not judged here: that
  // is the input lease's validity test.
  static InputEvent fromJson(const Json& json);
};

}  // namespace kv::core
