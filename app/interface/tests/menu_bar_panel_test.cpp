#include "app/interface/menu_bar_panel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kv::ui {
namespace {

PanelInput streaming() {
  PanelInput input;
  input.is_streaming = true;
  input.is_hosting = true;
  input.state = "Streaming";
  input.route_text = "direct";
  input.network_mbps = 12.345;
  input.captured_fps = 59.5;
  input.encoded_width = 1920;
  input.encoded_height = 1080;
  input.round_trip_ms = 23;
  input.resolution_name = "Maximum (native)";
  input.target_fps = 120;
  return input;
}

TEST(PanelStatus, FirstMatchingRuleGivesTheTextAndTheDot) {
  struct Case {
    const char* what;
    PanelInput input;
    std::string text;
    Rgba dot;
  };
  PanelInput account = streaming();
  account.account_viewer_name = "Pad";
  PanelInput stranger = streaming();
  PanelInput hosting;
  hosting.is_hosting = true;
  hosting.state = "Waiting for a viewer to scan the code";
  hosting.dynamic_held_until = Date{100};
  PanelInput held;
  held.dynamic_held_until = Date{100};
  held.update_required = true;
  PanelInput held_named = held;
  held_named.held_viewer_name = "Ann's iPad";
  PanelInput update;
  update.update_required = true;
  const Case cases[] = {
      {"account viewer", account, "Sharing with Pad", palette::green},
      {"other viewer", stranger, "Sharing with a device", palette::green},
      {"hosting, state verbatim", hosting, "Waiting for a viewer to scan the code", palette::amber},
      {"held, no name", held, "Paused \u00B7 viewer is away", palette::tertiary},
      {"held, named", held_named, "Paused \u00B7 Ann's iPad is away", palette::tertiary},
      {"update required", update, "Update required", palette::tertiary},
      {"idle", PanelInput{}, "Not sharing", palette::tertiary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelStatusText(c.input), c.text) << c.what;
    EXPECT_EQ(panelDotColor(c.input), c.dot) << c.what;
  }
}

TEST(PanelCardChoice, StreamingWinsOverTheHoldAndNothingElseShowsACard) {
  PanelInput held;
  held.dynamic_held_until = Date{5};
  PanelInput both = streaming();
  both.dynamic_held_until = Date{5};
  EXPECT_EQ(panelCard(both), PanelCard::streaming);
  EXPECT_EQ(panelCard(held), PanelCard::held);
  PanelInput hosting;
  hosting.is_hosting = true;
  EXPECT_EQ(panelCard(hosting), PanelCard::none);
}

TEST(PanelStreamingRows, AllSevenRowsInOrder) {
  PanelInput input = streaming();
  input.dynamic_text = "iPad \u00B7 1180 \u00D7 820";
  const std::vector<StatRow> expected = {
      {"network", "Route", "Direct"},
      {"arrow.up.arrow.down", "Speed", "12.3 Mbps"},
      {"speedometer", "Frames", "60 fps captured"},
      {"rectangle.dashed", "Encoded", "1920 \u00D7 1080"},
      {"timer", "Round trip", "23 ms"},
      {"iphone", "Dynamic display", "iPad \u00B7 1180 \u00D7 820"},
      {"slider.horizontal.3", "Settings", "Maximum (native) \u00B7 up to 120 fps"},
  };
  EXPECT_EQ(streamingRows(input), expected);
}

TEST(PanelStreamingRows, ValuesAndOptionalRows) {
  struct Case {
    std::string route;
    double fps;
    std::int64_t width;
    std::optional<std::int64_t> rtt;
    std::string route_value, frames_value;
    std::size_t rows;
  };
  for (const Case& c : {Case{"", 59.5, 1920, 10, "Measuring\u2026", "60 fps captured", 6},
                        Case{"relay", 59.49, 0, 10, "Relay", "59 fps captured", 5},
                        Case{"relay", 0.5, 1280, std::nullopt, "Relay", "1 fps captured", 5},
                        Case{"\u00E9cran local", 2.5, 0, std::nullopt, "\u00C9cran local", "3 fps captured", 4},
                        Case{"Direct", -0.5, 1, 0, "Direct", "-1 fps captured", 6}}) {
    PanelInput input = streaming();
    input.route_text = c.route;
    input.captured_fps = c.fps;
    input.encoded_width = c.width;
    input.round_trip_ms = c.rtt;
    const auto rows = streamingRows(input);
    ASSERT_EQ(rows.size(), c.rows) << c.route;
    EXPECT_EQ(rows[0].value, c.route_value);
    EXPECT_EQ(rows[2].value, c.frames_value) << c.fps;
    EXPECT_EQ(rows.back().label, "Settings");
  }
  PanelInput quad = streaming();
  quad.resolution_name = "1440p";
  quad.target_fps = 60;
  EXPECT_EQ(streamingRows(quad).back().value, "1440p \u00B7 up to 60 fps");
}

TEST(PanelHeldCountdown, CountsDownOnceASecondAndStaysAtZero) {
  const Date start{1000};
  PanelInput input;
  input.dynamic_held_until = start.adding(65);
  struct Case {
    double elapsed;
    std::string value;
  };
  for (const Case& c : {Case{0, "1:05"}, Case{0.4, "1:05"}, Case{1, "1:04"}, Case{2, "1:03"}, Case{64.5, "0:01"},
                        Case{65, "0:00"}, Case{66, "0:00"}, Case{600, "0:00"}}) {
    const auto rows = heldRows(input, start.adding(c.elapsed));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (StatRow{"pause.circle", "Held for the viewer", c.value})) << c.elapsed;
  }
  input.held_viewer_name = "Ann";
  input.dynamic_text = "iPad";
  const auto rows = heldRows(input, start);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (StatRow{"iphone", "Dynamic display", "iPad"}));
  EXPECT_EQ(rows[1].label, "Held for Ann");
}

TEST(PanelActions, TheListPerState) {
  auto titles = [](const PanelInput& input) {
    std::vector<std::string> list;
    for (const auto& item : panelActions(input)) list.push_back(item.title + (item.enabled ? "" : " (disabled)"));
    return list;
  };
  PanelInput idle;
  EXPECT_EQ(titles(idle), (std::vector<std::string>{"Show Kestrelvane", "Create invitation", "Quit Kestrelvane"}));

  PanelInput full;
  full.is_hosting = true;
  full.pending_peer = "Ann";
  full.dynamic_text = "iPad";
  full.has_update_controller = true;
  full.can_check_updates = true;
  EXPECT_EQ(titles(full), (std::vector<std::string>{"Review request from Ann", "Show Kestrelvane", "End Dynamic mode",
                                                    "Stop sharing", "Check for Updates\u2026", "Quit Kestrelvane"}));
  full.can_check_updates = false;
  EXPECT_EQ(titles(full)[4], "Check for Updates\u2026 (disabled)");

  const auto items = panelActions(full);
  const std::vector<PanelAction> order = {PanelAction::review_request, PanelAction::show, PanelAction::end_dynamic,
                                          PanelAction::stop_sharing, PanelAction::check_for_updates, PanelAction::quit};
  const std::vector<std::string> symbols = {"hand.raised", "macwindow", "rectangle.on.rectangle.slash",
                                            "stop.circle", "arrow.down.circle", "power"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].action, order[i]);
    EXPECT_EQ(items[i].symbol, symbols[i]);
  }
  EXPECT_EQ(panelActions(idle)[1].symbol, "qrcode");
}

TEST(PanelPlacement, AtTheIconElseAtThePointerElseTheTopRightCorner) {
  const PanelRect screen{0, 0, 1280, 900};
  struct Case {
    const char* what;
    std::optional<PanelRect> icon;
    std::optional<PanelPoint> pointer;
    PanelPoint expected;
  };
  const Case cases[] = {
      {"icon at the top", PanelRect{1000, 0, 24, 24}, PanelPoint{5, 5}, {872, 28}},
      {"icon at the bottom", PanelRect{600, 876, 24, 24}, std::nullopt, {472, 472}},
      {"icon in the corner is kept on screen", PanelRect{1256, 0, 24, 24}, std::nullopt, {1000, 28}},
      {"an empty icon place falls back to the pointer", PanelRect{0, 0, 0, 0}, PanelPoint{300, 100}, {160, 104}},
      {"pointer low on the screen", std::nullopt, PanelPoint{300, 800}, {160, 396}},
      {"nothing known", std::nullopt, std::nullopt, {992, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelOrigin(c.icon, c.pointer, screen, 280, 400), c.expected) << c.what;
  }
  EXPECT_EQ(panelOrigin(std::nullopt, std::nullopt, PanelRect{1280, 30, 1920, 1050}, 280, 400), (PanelPoint{2912, 38}));
}

TEST(PanelSymbols, EveryPanelSymbolHasAnIcon) {
  std::ifstream table(KV_SYMBOL_TABLE);
  ASSERT_TRUE(table);
  std::set<std::string> mapped;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string symbol;
    words >> symbol;
    mapped.insert(symbol);
  }
  for (const auto& symbol : panelSymbols()) EXPECT_TRUE(mapped.count(symbol)) << symbol;
}

}  // namespace
}  // namespace kv::ui
