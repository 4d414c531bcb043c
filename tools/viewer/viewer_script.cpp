#include "tools/viewer/viewer_script.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "core/wire_json.h"

namespace kv::viewer {
namespace {

// The host's virtual key codes (the ANSI keyboard layout the viewer protocol uses).
constexpr std::pair<std::string_view, std::uint16_t> kKeys[] = {
    {"a", 0},       {"s", 1},       {"d", 2},        {"f", 3},       {"h", 4},       {"g", 5},      {"z", 6},
    {"x", 7},       {"c", 8},       {"v", 9},        {"b", 11},      {"q", 12},      {"w", 13},     {"e", 14},
    {"r", 15},      {"y", 16},      {"t", 17},       {"1", 18},      {"2", 19},      {"3", 20},     {"4", 21},
    {"6", 22},      {"5", 23},      {"9", 25},       {"7", 26},      {"8", 28},      {"0", 29},     {"o", 31},
    {"u", 32},      {"i", 34},      {"p", 35},       {"return", 36}, {"l", 37},      {"j", 38},     {"k", 40},
    {"n", 45},      {"m", 46},      {"tab", 48},     {"space", 49},  {"delete", 51}, {"escape", 53}, {"f1", 122},
    {"f2", 120},    {"f3", 99},     {"f4", 118},     {"f5", 96},     {"f6", 97},     {"f7", 98},    {"f8", 100},
    {"f9", 101},    {"f10", 109},   {"f11", 103},    {"f12", 111},   {"left", 123},  {"right", 124}, {"down", 125},
    {"up", 126},
};

constexpr std::pair<std::string_view, std::uint64_t> kModifiers[] = {
    {"shift", 0x20000}, {"control", 0x40000}, {"option", 0x80000}, {"alt", 0x80000}, {"command", 0x100000}};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ScriptLine fail(std::string text) { return ScriptLine{std::nullopt, std::move(text)}; }
ScriptLine ok(ScriptCommand command) { return ScriptLine{std::move(command), std::nullopt}; }

ScriptLine position(ScriptCommand command, const std::vector<std::string_view>& args) {
  const auto x = number<int>(args[1]);
  const auto y = number<int>(args[2]);
  if (!x || !y || *x < 0 || *y < 0) return fail("position must be two whole pixel numbers, 0 or more");
  command.x = *x;
  command.y = *y;
  return ok(command);
}

ScriptLine displayRequest(const std::vector<std::string_view>& args) {
  using Action = core::DisplayRequest::Action;
  ScriptCommand command;
  command.verb = ScriptVerb::display;
  core::DisplayRequest& r = command.display;
  const auto action = args.size() > 1 ? core::caseNamed<Action>(args[1]) : std::nullopt;
  if (!action) return fail("usage: display ACTION [ARGS...] (see --help)");
  r.action = *action;
  const std::size_t extra = args.size() - 2;
  const auto viewerSize = [&]() -> bool {
    const auto width = number<double>(args[2]);
    const auto height = number<double>(args[3]);
    if (!width || !height) return false;
    r.viewer_width = *width;
    r.viewer_height = *height;
    return true;
  };
  bool fits = false;
  switch (*action) {
    case Action::set_mode:
      if (extra == 1) r.mode_id = number<std::int32_t>(args[2]);
      fits = r.mode_id.has_value();
      break;
    case Action::match_viewer:
      fits = extra == 2 && viewerSize();
      break;
    case Action::restore:
    case Action::end_dynamic:
      fits = extra == 0;
      break;
    case Action::set_stream_scale:
      if (extra == 1) r.stream_scale = core::caseNamed<core::StreamScale>(args[2]);
      fits = r.stream_scale.has_value();
      break;
    case Action::set_display:
      if (extra == 1) r.display_id = number<std::uint32_t>(args[2]);
      fits = r.display_id.has_value();
      break;
    case Action::set_dynamic:
      if (extra == 4 || extra == 5) {
        r.dynamic_size = core::caseNamed<core::DynamicDisplaySize>(args[4]);
        r.screens = core::caseNamed<core::DynamicScreens>(args[5]);
        if (extra == 5 && (args[6] == "phone" || args[6] == "tablet")) r.viewer_is_tablet = args[6] == "tablet";
        fits = viewerSize() && r.dynamic_size && r.screens && (extra == 4 || r.viewer_is_tablet);
      }
      break;
    case Action::hold_dynamic:
      if (extra == 1) r.hold_seconds = number<std::int64_t>(args[2]);
      fits = r.hold_seconds.has_value();
      break;
  }
  if (!fits || !r.isValid()) return fail("bad arguments for display " + std::string(args[1]) + " (see --help)");
  return ok(command);
}

}  // namespace

std::optional<std::uint16_t> keyCodeNamed(std::string_view name) {
  for (const auto& [key, code] : kKeys) {
    if (key == name) return code;
  }
  if (const auto code = number<unsigned>(name); code && *code <= 127) return static_cast<std::uint16_t>(*code);
  return std::nullopt;
}

std::optional<std::uint64_t> modifierFlagNamed(std::string_view name) {
  for (const auto& [modifier, flag] : kModifiers) {
    if (modifier == name) return flag;
  }
  return std::nullopt;
}

ScriptLine parseScriptLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto args = words(line);
  if (args.empty() || args[0].front() == '#') return ScriptLine{};
  const std::string_view verb = args[0];
  const std::size_t extra = args.size() - 1;
  ScriptCommand command;

  if (verb == "lease" || verb == "quit") {
    if (extra != 0) return fail(std::string(verb) + " takes no arguments");
    command.verb = verb == "lease" ? ScriptVerb::lease : ScriptVerb::quit;
    return ok(command);
  }
  if (verb == "move") {
    if (extra != 2) return fail("usage: move X Y");
    command.verb = ScriptVerb::move;
    return position(command, args);
  }
  if (verb == "click") {
    if (extra < 2 || extra > 4) return fail("usage: click X Y [left|right|middle] [1|2|3]");
    command.verb = ScriptVerb::click;
    if (extra >= 3) {
      const std::string_view button = args[3];
      if (button == "left") command.button = 0;
      else if (button == "right") command.button = 1;
      else if (button == "middle") command.button = 2;
      else return fail("button must be left, right or middle");
    }
    if (extra == 4) {
      const auto count = number<std::int64_t>(args[4]);
      if (!count || *count < 1 || *count > 3) return fail("click count must be 1, 2 or 3");
      command.click_count = *count;
    }
    return position(command, args);
  }
  if (verb == "key") {
    if (extra < 1) return fail("usage: key KEY [shift|control|option|command]...");
    const auto code = keyCodeNamed(args[1]);
    if (!code) return fail("unknown key \"" + std::string(args[1]) + "\"");
    command.verb = ScriptVerb::key;
    command.key_code = *code;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const auto flag = modifierFlagNamed(args[i]);
      if (!flag) return fail("unknown modifier \"" + std::string(args[i]) + "\"");
      command.modifier_flags |= *flag;
    }
    return ok(command);
  }
  if (verb == "text") {
    // Everything after the single separator after "text", spaces included.
    const std::size_t at = line.find(verb) + verb.size();
    command.verb = ScriptVerb::text;
    command.text = at < line.size() ? std::string(line.substr(at + 1)) : std::string();
    if (command.text.empty()) return fail("usage: text TEXT");
    return ok(command);
  }
  if (verb == "wait-frames") {
    const auto count = extra == 1 ? number<std::uint64_t>(args[1]) : std::nullopt;
    if (!count) return fail("usage: wait-frames N");
    command.verb = ScriptVerb::wait_frames;
    command.count = *count;
    return ok(command);
  }
  if (verb == "sleep") {
    const auto seconds = extra == 1 ? number<double>(args[1]) : std::nullopt;
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return fail("usage: sleep SECONDS");
    command.verb = ScriptVerb::sleep;
    command.seconds = *seconds;
    return ok(command);
  }
  if (verb == "display") return displayRequest(args);
  if (verb == "save") {
    if (extra != 1) return fail("usage: save PATH");
    command.verb = ScriptVerb::save;
    command.text = std::string(args[1]);
    return ok(command);
  }
  return fail("unknown command \"" + std::string(verb) + "\"");
}

std::optional<std::vector<ScriptCommand>> parseScript(std::string_view text, std::string& error) {
  std::vector<ScriptCommand> commands;
  std::size_t number_of_line = 0;
  while (!text.empty()) {
    ++number_of_line;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const ScriptLine parsed = parseScriptLine(line);
    if (parsed.error) {
      error = "line " + std::to_string(number_of_line) + ": " + *parsed.error;
      return std::nullopt;
    }
    if (parsed.command) commands.push_back(*parsed.command);
  }
  return commands;
}

}  // namespace kv::viewer
