#pragma once

// The viewer's input script: one command a line, run in order. The format (also printed by
// `kestrelvane-viewer --help`):
//
//   # comment                 blank lines and lines starting with '#' are skipped
//   lease                     take the input lease (kept alive until the session ends)
//   move X Y                  pointer to pixel (X, Y) of the shared display
//   click X Y [BUTTON] [N]    click at (X, Y); BUTTON left (default), right or middle; N 1..3
//   key KEY [MODIFIER...]     press and release a key: a name (a..z, 0..9, return, tab, space,
//                             delete, escape, left, right, up, down, f1..f12) or a numeric
//                             key code; modifiers shift, control, option, command
//   text TEXT...              type the rest of the line as text
//   wait-frames N             wait until N frames have been decoded in all
//   sleep SECONDS             wait this long
//   save PATH                 save the next decoded frame as a PNG image
//   display ACTION [ARGS...]  ask the host to change its display:
//                               set_mode MODE_ID | match_viewer W H | restore |
//                               set_stream_scale standard|balanced|native | set_display ID |
//                               set_dynamic W H larger_text|standard|more_space
//                                           beside_mac|only_this [phone|tablet] |
//                               end_dynamic | hold_dynamic SECONDS
//                             (W, H: the viewer's screen in points)
//   quit                      end the session and exit
//
// Input and display commands wait until the session is connected and the host has sent its
// display geometry; every input command takes the lease first if it is not held yet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/display_request.h"

namespace kv::viewer {

enum class ScriptVerb { lease, move, click, key, text, wait_frames, sleep, save, display, quit };

struct ScriptCommand {
  ScriptVerb verb = ScriptVerb::quit;
  int x = 0;  // move, click: pixels of the shared display
  int y = 0;
  std::int64_t button = 0;       // click: 0 left, 1 right, 2 middle
  std::int64_t click_count = 1;  // click
  std::uint16_t key_code = 0;    // key: the host's virtual key code
  std::uint64_t modifier_flags = 0;  // key
  std::string text;              // text: what to type; save: the path
  std::uint64_t count = 0;       // wait-frames
  double seconds = 0;            // sleep
  core::DisplayRequest display;  // display

  bool operator==(const ScriptCommand&) const = default;
};

// One parsed line: a command, nothing for a blank or comment line, or an error text.
struct ScriptLine {
  std::optional<ScriptCommand> command;
  std::optional<std::string> error;
};

ScriptLine parseScriptLine(std::string_view line);

// Parses a whole script. On the first bad line, returns nothing and sets `error` to
// "line N: <reason>".
std::optional<std::vector<ScriptCommand>> parseScript(std::string_view text, std::string& error);

// The key code of a key name (see above) or of a decimal number up to 127; nothing otherwise.
std::optional<std::uint16_t> keyCodeNamed(std::string_view name);

// The flag bit of a modifier name; nothing for an unknown name.
std::optional<std::uint64_t> modifierFlagNamed(std::string_view name);

}  // namespace kv::viewer
