#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/machine/injected_event.h"
#include "app/machine/system_commands.h"
#include "core/desktop_geometry.h"
#include "core/input_event.h"
#include "core/mac_command.h"
#include "platform/encoding.h"

namespace kv::machine {

// Turns the viewer's accepted input events into synthetic input posted into this machine's
// event stream, remembers which keys and buttons the viewer holds so they can all be
// released at once, and runs the viewer's system commands. Every event posted carries the
// injected-event stamp.
//
// Events reach it only after the input lease accepted (and so validated) them. Runs on the
// main thread; takes no lock.
class RemoteInputController {
 public:
  // Event posting is not allowed (any more).
  class InputError : public std::runtime_error {
   public:
    enum class Kind { permission };
    static constexpr const char* kPermissionDescription = "Accessibility permission is required to control this Mac.";
    InputError() : std::runtime_error(kPermissionDescription) {}
    Kind kind() const { return Kind::permission; }
  };

  RemoteInputController(std::shared_ptr<EventPoster> poster, std::shared_ptr<DesktopCommands> commands)
      : poster_(std::move(poster)), commands_(std::move(commands)) {}

  // Posts what the event asks for. Throws InputError (after releasing everything held) when
  // posting is no longer allowed.
  void handle(const core::InputEvent& event);
  // Releases every held key and button and forgets them.
  void releaseAll();
  // Runs a system command; never fails visibly.
  void perform(core::MacCommand command);
  // A normalised position on the shared display as a global point that never reaches the
  // display's right or bottom edge; nothing without geometry or for a position outside 0...1.
  std::optional<core::DesktopPoint> mapPosition(const std::optional<core::DesktopPoint>& position) const;

  // The captured display's geometry; set by the host session.
  std::optional<core::DisplayGeometry> geometry;

  const std::set<std::uint16_t>& heldKeys() const { return held_keys_; }
  const std::map<std::int64_t, platform::Uuid>& heldButtons() const { return held_buttons_; }
  core::DesktopPoint pointer() const { return pointer_; }
  std::uint64_t modifierFlags() const { return modifier_flags_; }
  core::DesktopPoint scrollRemainder() const { return scroll_remainder_; }

 private:
  void postMouse(MouseEventType type, int button, core::DesktopPoint location, std::optional<std::int64_t> click_state,
                 std::uint64_t flags);
  void postKey(std::uint16_t key_code, bool down, std::uint64_t flags, EventTap tap = EventTap::session,
               EventSourceState source = EventSourceState::private_state);
  void scroll(const core::InputEvent& event);
  void typeText(const std::string& text);
  void runShortcut(const CommandShortcut& shortcut);

  std::shared_ptr<EventPoster> poster_;
  std::shared_ptr<DesktopCommands> commands_;
  std::set<std::uint16_t> held_keys_;
  std::map<std::int64_t, platform::Uuid> held_buttons_;
  core::DesktopPoint pointer_;
  std::uint64_t modifier_flags_ = 0;
  core::DesktopPoint scroll_remainder_;
};

}  // namespace kv::machine
