/*
 * Checks the host's display state and its parts. DisplayModeOption::isValid bounds logical sizes,
 * pixel sizes and refresh rate. HostDisplayState::isValid bounds the counts of displays and modes
 * and the byte length of display names, requires every mode to be valid, and does not cross-check
 * the ids it holds. current_mode looks a mode up by id. The JSON form omits absent optionals,
 * reads null as absent and throws JsonError on missing, mistyped or out-of-range fields. The last
 * tests pin the wire names and order of the display enumerations and the per-size constants.
 */
#include "core/host_display_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/mac_command.h"

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Argument order: id, logical width and height, pixel width and height, and a refresh rate that
// defaults to 60.
DisplayModeOption mode(std::int32_t id, std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph,
                       double hz = 60) {
  return {id, w, h, pw, ph, hz};
}

struct ModeValidityRow {
  const char* name;
  DisplayModeOption mode;
  bool valid;
};

void PrintTo(const ModeValidityRow& row, std::ostream* os) { *os << row.name; }

class ModeValidityTest : public testing::TestWithParam<ModeValidityRow> {};

TEST_P(ModeValidityTest, Validates) { EXPECT_EQ(GetParam().mode.isValid(), GetParam().valid); }

// Bounds in the rows: logical width from 320 to 16384 and height from 200 to 16384. Each pixel
// side may reach 32768 but never falls below its logical side. The refresh rate runs from 0 to
// 1000 and must be finite.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModeValidityTest,
    testing::Values(ModeValidityRow{"smallest_at_0_hz", mode(1, 320, 200, 320, 200, 0), true},
                    ModeValidityRow{"largest", mode(1, 16384, 16384, 32768, 32768, 1000), true},
                    ModeValidityRow{"width_319", mode(1, 319, 200, 319, 200), false},
                    ModeValidityRow{"height_199", mode(1, 320, 199, 320, 199), false},
                    ModeValidityRow{"width_16385", mode(1, 16385, 200, 16385, 200), false},
                    ModeValidityRow{"height_16385", mode(1, 320, 16385, 320, 16385), false},
                    ModeValidityRow{"pixel_width_32769", mode(1, 16384, 200, 32769, 200), false},
                    ModeValidityRow{"pixel_height_32769", mode(1, 320, 16384, 320, 32769), false},
                    ModeValidityRow{"pixel_width_below_width", mode(1, 1280, 800, 1279, 800), false},
                    ModeValidityRow{"pixel_height_below_height", mode(1, 1280, 800, 1280, 799), false},
                    ModeValidityRow{"refresh_1000_5", mode(1, 1280, 800, 1280, 800, 1000.5), false},
                    ModeValidityRow{"refresh_negative", mode(1, 1280, 800, 1280, 800, -1), false},
                    ModeValidityRow{"refresh_nan", mode(1, 1280, 800, 1280, 800, kNaN), false},
                    ModeValidityRow{"refresh_infinite", mode(1, 1280, 800, 1280, 800, kInf), false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DisplayModeOption, DerivedProperties) {
  const auto same = mode(1, 1920, 1080, 1920, 1080);
  EXPECT_TRUE(same.isValid());
  // Equal pixel and point sizes do not count as HiDPI; doubled pixels do.
  EXPECT_FALSE(same.is_hidpi());
  EXPECT_TRUE(mode(1, 1512, 982, 3024, 1964).is_hidpi());
  EXPECT_DOUBLE_EQ(mode(1, 1600, 1000, 1600, 1000).aspect(), 1.6);
  // aspect is width over height, and 0 when the height is zero or negative rather than an infinity
  // or a negative ratio.
  EXPECT_EQ(mode(1, 1600, 0, 1600, 0).aspect(), 0);
  EXPECT_EQ(mode(1, 1600, -4, 1600, 0).aspect(), 0);
}

TEST(DisplayModeOption, SignedZeroRatesAreEqualAndHashAlike) {
  // 0.0 and -0.0 compare equal, so the hash must treat them alike or an unordered_set could hold
  // both.
  const auto a = mode(7, 1280, 800, 2560, 1600, 0.0);
  const auto b = mode(7, 1280, 800, 2560, 1600, -0.0);
  ASSERT_EQ(a, b);
  EXPECT_EQ(std::hash<DisplayModeOption>{}(a), std::hash<DisplayModeOption>{}(b));
  std::unordered_set<DisplayModeOption> set{a, b, mode(8, 1280, 800, 2560, 1600)};
  // a and b collapse to one entry, and the mode with id 8 is the second.
  EXPECT_EQ(set.size(), 2u);
}

TEST(MacDisplay, HashesAsASetMember) {
  // The two identical displays collapse to one, and the differing id keeps the third apart.
  std::unordered_set<MacDisplay> set{{1, "Built-in", 1512, 982, true}, {1, "Built-in", 1512, 982, true},
                                     {2, "Built-in", 1512, 982, true}};
  EXPECT_EQ(set.size(), 2u);
}

HostDisplayState stateWith(std::vector<MacDisplay> displays, std::vector<DisplayModeOption> modes) {
  // Display id, current mode id and original mode id are all 1 and the scale is balanced. The
  // trailing optionals are left empty.
  return {std::move(displays), 1, std::move(modes), 1, 1, StreamScale::balanced, std::nullopt, std::nullopt};
}

std::vector<MacDisplay> displaysNamed(std::size_t count, const std::string& name = "Display") {
  std::vector<MacDisplay> displays;
  // Ids count up from 0, each display is 1920 x 1080, and only the first gets true in the last
  // field.
  for (std::size_t i = 0; i < count; ++i) displays.push_back({static_cast<std::uint32_t>(i), name, 1920, 1080, i == 0});
  return displays;
}

std::vector<DisplayModeOption> validModes(std::size_t count) {
  std::vector<DisplayModeOption> modes;
  // Each mode is a valid 1280 x 800 HiDPI mode with ids from 0, so only the count of modes decides
  // a row.
  for (std::size_t i = 0; i < count; ++i) modes.push_back(mode(static_cast<std::int32_t>(i), 1280, 800, 2560, 1600));
  return modes;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Lets name lengths be counted in bytes rather than characters.
const std::string kThreeByte = "\xe2\x80\xa6";  // U+2026, three bytes in UTF-8

struct StateValidityRow {
  const char* name;
  HostDisplayState state;
  bool valid;
};

void PrintTo(const StateValidityRow& row, std::ostream* os) { *os << row.name; }

class StateValidityTest : public testing::TestWithParam<StateValidityRow> {};

TEST_P(StateValidityTest, Validates) { EXPECT_EQ(GetParam().state.isValid(), GetParam().valid); }

// Limits in the rows: at most 16 displays, 256 modes and 256 bytes per display name. 85 three-byte
// sequences plus one ASCII byte make exactly 256 bytes, while 86 make 258 and fail. A single
// invalid mode makes the whole state invalid.
INSTANTIATE_TEST_SUITE_P(
    Rows, StateValidityTest,
    testing::Values(
        StateValidityRow{"empty", stateWith({}, {}), true},
        StateValidityRow{"16_displays", stateWith(displaysNamed(16), {}), true},
        StateValidityRow{"17_displays", stateWith(displaysNamed(17), {}), false},
        StateValidityRow{"name_256_ascii_bytes", stateWith(displaysNamed(1, std::string(256, 'a')), {}), true},
        StateValidityRow{"name_257_ascii_bytes", stateWith(displaysNamed(1, std::string(257, 'a')), {}), false},
        StateValidityRow{"name_85_three_byte_and_ascii", stateWith(displaysNamed(1, repeated(kThreeByte, 85) + "a"), {}),
                         true},
        StateValidityRow{"name_86_three_byte", stateWith(displaysNamed(1, repeated(kThreeByte, 86)), {}), false},
        StateValidityRow{"256_modes", stateWith({}, validModes(256)), true},
        StateValidityRow{"257_modes", stateWith({}, validModes(257)), false},
        StateValidityRow{"one_invalid_mode", stateWith({}, {mode(1, 1280, 800, 2560, 1600), mode(2, 100, 800, 100, 800)}),
                         false},
        // Ids are not cross-checked: display 1 and mode 1 named by the state need not exist.
        StateValidityRow{"ids_naming_nothing", stateWith(displaysNamed(1), validModes(0)), true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HostDisplayState, CurrentModeIsTheFirstWithTheId) {
  // Two modes share id 5. current_mode returns the first of them, 1440 wide, and std::nullopt for
  // an id that no mode has.
  auto state = stateWith({}, {mode(3, 1280, 800, 2560, 1600), mode(5, 1440, 900, 2880, 1800),
                              mode(5, 1680, 1050, 3360, 2100)});
  state.current_mode_id = 5;
  ASSERT_TRUE(state.current_mode());
  EXPECT_EQ(state.current_mode()->width, 1440);
  state.current_mode_id = 4;
  EXPECT_EQ(state.current_mode(), std::nullopt);
}

TEST(HostDisplayStateJson, AbsentOptionalsAreLeftOutAndRoundTrip) {
  const auto state = stateWith(displaysNamed(2), validModes(2));
  const Json json = state.toJson();
  // stateWith leaves these optionals absent, so none of their keys may appear.
  for (const char* key : {"supports_dynamic", "dynamic", "dynamic_failed", "supports_dynamic_hold", "dynamic_cancelled"})
    EXPECT_FALSE(json.contains(key)) << key;
  // The six required fields always appear.
  for (const char* key : {"displays", "display_id", "modes", "current_mode_id", "original_mode_id", "stream_scale"})
    EXPECT_TRUE(json.contains(key)) << key;
  EXPECT_EQ(decodeWire<HostDisplayState>(encodeWire(state)), state);
}

TEST(HostDisplayStateJson, PresentOptionalsRoundTrip) {
  auto state = stateWith(displaysNamed(1, "Studio " + kThreeByte), validModes(1));
  state.stream_scale = StreamScale::native;
  state.supports_dynamic = true;
  // Width, height, size and screens, which nest as one object under dynamic.
  state.dynamic = DynamicDisplayState{1484, 1980, DynamicDisplaySize::more_space, DynamicScreens::only_this};
  state.dynamic_failed = false;
  state.supports_dynamic_hold = true;
  state.dynamic_cancelled = false;
  const Json json = state.toJson();
  EXPECT_EQ(json.at("dynamic"), Json::parse(R"({"width":1484,"height":1980,"size":"more_space","screens":"only_this"})"));
  EXPECT_EQ(json.at("stream_scale"), "native");
  EXPECT_EQ(decodeWire<HostDisplayState>(encodeWire(state)), state);
}

TEST(HostDisplayStateJson, NullOptionalsReadAsAbsent) {
  // Explicit nulls for dynamic and dynamic_failed decode the same as missing keys.
  const auto state = decodeWire<HostDisplayState>(
      R"({"displays":[],"display_id":1,"modes":[],"current_mode_id":0,"original_mode_id":0,)"
      R"("stream_scale":"standard","dynamic":null,"dynamic_failed":null})");
  EXPECT_EQ(state.dynamic, std::nullopt);
  EXPECT_EQ(state.dynamic_failed, std::nullopt);
}

TEST(HostDisplayStateJson, RejectsBadRecords) {
  const std::string base = R"("displays":[],"display_id":1,"modes":[],"current_mode_id":0,"original_mode_id":0)";
  // Rejected in turn: an unknown stream scale, a missing stream scale, an unknown dynamic size, a
  // string for supports_dynamic, a display lacking one of its fields, a mode id one past int32,
  // and displays given as an object instead of an array.
  for (const std::string& text : std::vector<std::string>{
           "{" + base + R"(,"stream_scale":"ultra"})",
           "{" + base + "}",
           "{" + base + R"(,"stream_scale":"native","dynamic":{"width":1,"height":1,"size":"huge","screens":"only_this"}})",
           "{" + base + R"(,"stream_scale":"native","supports_dynamic":"yes"})",
           R"({"displays":[{"id":1,"name":"A","width":1,"height":1}],"display_id":1,"modes":[],"current_mode_id":0,)"
           R"("original_mode_id":0,"stream_scale":"native"})",
           R"({"displays":[],"display_id":1,"modes":[],"current_mode_id":2147483648,"original_mode_id":0,)"
           R"("stream_scale":"native"})",
           R"({"displays":{},"display_id":1,"modes":[],"current_mode_id":0,"original_mode_id":0,"stream_scale":"native"})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeWire<HostDisplayState>(text), JsonError);
  }
}

TEST(DisplayEnumerations, CasesInOrder) {
  // Collects only the wire names from the (value, name) pairs and keeps their listed order.
  const auto names = [](const auto& cases) {
    std::vector<std::string> out;
    for (const auto& [value, name] : cases) out.emplace_back(name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(JsonEnumCases<DynamicDisplaySize>::cases), (V{"larger_text", "standard", "more_space"}));
  EXPECT_EQ(names(JsonEnumCases<DynamicScreens>::cases), (V{"beside_mac", "only_this"}));
  EXPECT_EQ(names(JsonEnumCases<MacCommand>::cases),
            (V{"mission_control", "app_expose", "show_desktop", "previous_space", "next_space", "spotlight",
               "app_switcher", "lock_screen", "screenshot"}));
  // caseNamed looks a value up by its wire name and gives std::nullopt for a name outside the
  // list.
  EXPECT_EQ(caseNamed<MacCommand>("lock_screen"), MacCommand::lock_screen);
  EXPECT_EQ(caseNamed<MacCommand>("reboot"), std::nullopt);
}

TEST(DynamicDisplaySize, TabletFactorsAndPhoneSides) {
  // Each step up in size gives more room: a larger factor for tablets and a longer fixed short
  // side for phones. The doubles are compared exactly, so these constants must stay as written.
  EXPECT_EQ(tabletFactor(DynamicDisplaySize::larger_text), 1.15);
  EXPECT_EQ(tabletFactor(DynamicDisplaySize::standard), 1.45);
  EXPECT_EQ(tabletFactor(DynamicDisplaySize::more_space), 1.85);
  EXPECT_EQ(phoneShortSide(DynamicDisplaySize::larger_text), 600);
  EXPECT_EQ(phoneShortSide(DynamicDisplaySize::standard), 700);
  EXPECT_EQ(phoneShortSide(DynamicDisplaySize::more_space), 800);
}

}  // namespace
}  // namespace kv::core
