#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/machine/injected_event.h"
#include "app/machine/x11_connection.h"
#include "platform/run_loop.h"

namespace kv::machine {

// Posts input events on an X server through XTest.
//
// - Pointer events move the XTest pointer to the event's location (global points are root
//   pixels; a fraction is dropped, so a location just short of an edge stays on the display)
//   and press or release button 1, 3 or 2 for the left, right or other button.
// - Scroll events accumulate their pixel deltas into wheel clicks (buttons 4/5 up/down, 6/7
//   left/right), one click per kPixelsPerWheelClick pixels, carrying the rest to the next event;
//   the start of a gesture or of momentum drops what was carried.
// - Key events press the key that carries the key code's keysym (see x11_key_map.h) in the
//   current layout. Modifiers the event's flags name but no held modifier key provides are
//   pressed around the key, so a flagged key press arrives with its modifiers.
// - Text is typed a character at a time through spare keycodes (keycodes the layout leaves
//   empty), mapped to the character's keysym just before the press. Another client resolves a
//   key press with the mapping current when it reads it, so a spare is remapped to another
//   character only after it has rested kRemapSettleSeconds; text that outruns the spares waits
//   for them, and everything posted after it waits its turn on the main loop. A spare goes back
//   to empty after kRestoreAfterSeconds without use (a busy client gets that long to read its
//   key presses), and when the poster is destroyed.
//
// X keeps no stamp on events: our events are recognisable by their XTEST source device. Runs
// on the main loop's thread.
class EventPosterX11 : public EventPoster {
 public:
  static constexpr int kPixelsPerWheelClick = 40;
  static constexpr double kRemapSettleSeconds = 0.25;
  static constexpr double kRestoreAfterSeconds = 1.0;

  // Nothing when the display cannot be reached or lacks XTest.
  static std::unique_ptr<EventPosterX11> open(platform::RunLoop& main_loop, const std::string& display_name,
                                              std::string* failure = nullptr);
  // Releases whatever it still holds down and empties the spare keycodes.
  ~EventPosterX11() override;

  bool canPost() override;
  void post(const InjectedEvent& event) override;

  // Events and characters still waiting for a spare keycode to rest.
  std::size_t pendingCount() const { return queue_.size(); }
  std::size_t spareKeycodeCount() const { return spares_.size(); }
  // Characters of text pressed so far.
  std::size_t typedCharacterCount() const { return typed_characters_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Spare {
    unsigned int keycode = 0;
    unsigned long keysym = 0;  // 0: empty
    Clock::time_point last_used{};
  };
  using Step = std::variant<InjectedEvent, char32_t>;

  EventPosterX11(platform::RunLoop& main_loop, std::unique_ptr<X11Connection> connection);

  void drain();
  void perform(const InjectedEvent& event);
  void performMouse(const InjectedEvent& event);
  void performScroll(const InjectedEvent& event);
  void performKey(const InjectedEvent& event);
  // False when the character must wait for a spare keycode; `wait` then says how long.
  bool typeCharacter(char32_t character, Clock::duration& wait);
  void tapKeycode(unsigned int keycode);
  // Moves the pointer to a point of the global desktop space; false when it did not get there
  // (nothing should be pressed then).
  bool moveTo(const core::DesktopPoint& location);
  std::vector<unsigned int> pressMissingModifiers(std::uint64_t flags);
  void releaseKeycodes(const std::vector<unsigned int>& keycodes);
  void readEvents();
  void scheduleRestore();
  void restoreRestedSpares(bool all);
  void setSpare(Spare& spare, unsigned long keysym);

  platform::RunLoop& main_loop_;
  std::unique_ptr<X11Connection> connection_;
  std::deque<Step> queue_;
  platform::ScheduledTask resume_;
  platform::ScheduledTask restore_;
  std::vector<Spare> spares_;
  std::map<std::uint16_t, unsigned int> pressed_keys_;  // virtual key code -> X keycode held
  std::set<unsigned int> pressed_buttons_;
  bool reported_unreachable_ = false;  // the last place asked for was out of the pointer's reach
  std::size_t typed_characters_ = 0;
  double scroll_pixels_x_ = 0;
  double scroll_pixels_y_ = 0;
};

}  // namespace kv::machine
