#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/viewer/viewer_script.h"

namespace kv::viewer {
namespace {

ScriptCommand command(ScriptVerb verb) {
  ScriptCommand c;
  c.verb = verb;
  return c;
}

struct Case {
  const char* line;
  ScriptCommand expected;
};

TEST(ViewerScriptTest, ParsesEveryCommand) {
  ScriptCommand move = command(ScriptVerb::move);
  move.x = 10;
  move.y = 20;
  ScriptCommand click = command(ScriptVerb::click);
  click.x = 5;
  click.y = 6;
  ScriptCommand right_double = click;
  right_double.button = 1;
  right_double.click_count = 2;
  ScriptCommand key = command(ScriptVerb::key);
  key.key_code = 36;
  ScriptCommand shortcut = command(ScriptVerb::key);
  shortcut.key_code = 8;
  shortcut.modifier_flags = 0x100000 | 0x20000;
  ScriptCommand numeric = command(ScriptVerb::key);
  numeric.key_code = 117;
  ScriptCommand text = command(ScriptVerb::text);
  text.text = "hello  world";
  ScriptCommand wait = command(ScriptVerb::wait_frames);
  wait.count = 30;
  ScriptCommand sleep = command(ScriptVerb::sleep);
  sleep.seconds = 0.25;
  ScriptCommand save = command(ScriptVerb::save);
  save.text = "/tmp/frame.png";

  const Case cases[] = {
      {"lease", command(ScriptVerb::lease)},
      {"  move 10 20  ", move},
      {"click 5 6", click},
      {"click 5 6 right 2", right_double},
      {"key return", key},
      {"key c command shift", shortcut},
      {"key 117", numeric},
      {"text hello  world", text},
      {"wait-frames 30\r", wait},
      {"sleep 0.25", sleep},
      {"save /tmp/frame.png", save},
      {"quit", command(ScriptVerb::quit)},
  };
  for (const auto& c : cases) {
    const ScriptLine parsed = parseScriptLine(c.line);
    ASSERT_FALSE(parsed.error) << c.line << ": " << *parsed.error;
    ASSERT_TRUE(parsed.command) << c.line;
    EXPECT_EQ(*parsed.command, c.expected) << c.line;
  }
}

TEST(ViewerScriptTest, ParsesEveryDisplayRequest) {
  using Action = core::DisplayRequest::Action;
  const auto display = [](Action action, const std::function<void(core::DisplayRequest&)>& fill = {}) {
    ScriptCommand c = command(ScriptVerb::display);
    c.display.action = action;
    if (fill) fill(c.display);
    return c;
  };
  const Case cases[] = {
      {"display set_mode 7", display(Action::set_mode, [](auto& r) { r.mode_id = 7; })},
      {"display match_viewer 393 852", display(Action::match_viewer, [](auto& r) {
         r.viewer_width = 393;
         r.viewer_height = 852;
       })},
      {"display restore", display(Action::restore)},
      {"display set_stream_scale native",
       display(Action::set_stream_scale, [](auto& r) { r.stream_scale = core::StreamScale::native; })},
      {"display set_display 42", display(Action::set_display, [](auto& r) { r.display_id = 42; })},
      {"display set_dynamic 393 852 standard beside_mac", display(Action::set_dynamic, [](auto& r) {
         r.viewer_width = 393;
         r.viewer_height = 852;
         r.dynamic_size = core::DynamicDisplaySize::standard;
         r.screens = core::DynamicScreens::beside_mac;
       })},
      {"display set_dynamic 820 1180 more_space only_this tablet", display(Action::set_dynamic, [](auto& r) {
         r.viewer_width = 820;
         r.viewer_height = 1180;
         r.dynamic_size = core::DynamicDisplaySize::more_space;
         r.screens = core::DynamicScreens::only_this;
         r.viewer_is_tablet = true;
       })},
      {"display end_dynamic", display(Action::end_dynamic)},
      {"display hold_dynamic 120", display(Action::hold_dynamic, [](auto& r) { r.hold_seconds = 120; })},
  };
  for (const auto& c : cases) {
    const ScriptLine parsed = parseScriptLine(c.line);
    ASSERT_FALSE(parsed.error) << c.line << ": " << *parsed.error;
    ASSERT_TRUE(parsed.command) << c.line;
    EXPECT_EQ(*parsed.command, c.expected) << c.line;
  }
  for (const char* line : {"display", "display fly", "display set_mode", "display set_mode x", "display restore 1",
                           "display match_viewer 393", "display match_viewer 50 852", "display set_stream_scale huge",
                           "display set_dynamic 393 852 standard", "display set_dynamic 393 852 huge beside_mac",
                           "display set_dynamic 393 852 standard beside_mac watch", "display hold_dynamic 4000"}) {
    const ScriptLine parsed = parseScriptLine(line);
    EXPECT_FALSE(parsed.command) << line;
    EXPECT_TRUE(parsed.error) << line;
  }
}

TEST(ViewerScriptTest, SkipsBlankAndCommentLines) {
  for (const char* line : {"", "   ", "# a comment", "  # indented"}) {
    const ScriptLine parsed = parseScriptLine(line);
    EXPECT_FALSE(parsed.command) << line;
    EXPECT_FALSE(parsed.error) << line;
  }
}

TEST(ViewerScriptTest, RejectsBadLines) {
  for (const char* line : {"jump", "move 1", "move 1 2 3", "move -1 2", "move a b", "click 1 2 thumb",
                           "click 1 2 left 4", "key", "key hyper", "key a meta", "key 128", "text",
                           "wait-frames", "wait-frames -3", "sleep", "sleep -1", "sleep nan", "save",
                           "lease now", "quit 0"}) {
    const ScriptLine parsed = parseScriptLine(line);
    EXPECT_FALSE(parsed.command) << line;
    EXPECT_TRUE(parsed.error) << line;
  }
}

TEST(ViewerScriptTest, WholeScriptReportsTheFirstBadLine) {
  std::string error;
  const auto script = parseScript("# start\nlease\nmove 1 2\n\nquit\n", error);
  ASSERT_TRUE(script);
  ASSERT_EQ(script->size(), 3u);
  EXPECT_EQ(script->back().verb, ScriptVerb::quit);

  EXPECT_FALSE(parseScript("lease\nmove 1\nquit", error));
  EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
}

TEST(ViewerScriptTest, KeyNamesAndModifiers) {
  EXPECT_EQ(keyCodeNamed("a"), 0);
  EXPECT_EQ(keyCodeNamed("up"), 126);
  EXPECT_EQ(keyCodeNamed("f12"), 111);
  EXPECT_EQ(keyCodeNamed("127"), 127);
  EXPECT_FALSE(keyCodeNamed("A"));
  EXPECT_EQ(modifierFlagNamed("option"), modifierFlagNamed("alt"));
  EXPECT_FALSE(modifierFlagNamed("super"));
}

}  // namespace
}  // namespace kv::viewer
