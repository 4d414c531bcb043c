/*
 * Checks DisplayRequest, a request that names one Action plus optional fields, each needed only by
 * some actions. isValid accepts a request when the fields its action needs are present and in
 * range, and ignores all others. The JSON form writes only present fields and names actions and
 * enums by string. It reads null as absent and throws JsonError on a missing action, unknown
 * names, wrong types or integers outside their field's range.
 */
#include "core/display_request.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace kv::core {
namespace {

using Action = DisplayRequest::Action;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the action is set; every optional field stays empty.
DisplayRequest request(Action action) { return DisplayRequest{action}; }

DisplayRequest viewer(Action action, std::optional<double> w, std::optional<double> h) {
  auto r = request(action);
  r.viewer_width = w;
  r.viewer_height = h;
  return r;
}

// Starts from a 393 x 852 viewer, so only the size, screens and tablet flag differ between rows.
DisplayRequest dynamicRequest(bool with_size, bool with_screens, std::optional<bool> tablet) {
  auto r = viewer(Action::set_dynamic, 393, 852);
  if (with_size) r.dynamic_size = DynamicDisplaySize::standard;
  if (with_screens) r.screens = DynamicScreens::beside_mac;
  r.viewer_is_tablet = tablet;
  return r;
}

DisplayRequest hold(std::optional<std::int64_t> seconds) {
  auto r = request(Action::hold_dynamic);
  r.hold_seconds = seconds;
  return r;
}

// Every field set to something no action accepts, to show that unused fields are ignored.
DisplayRequest withJunk(Action action) {
  // Field order: action, mode id, viewer width and height, stream scale, display id, dynamic size,
  // screens, tablet flag, hold seconds. Here the viewer width is NaN, the height -1, the mode id
  // -7 and the hold -100.
  DisplayRequest r{action, -7, kNaN, -1, StreamScale::native, 0, DynamicDisplaySize::more_space,
                   DynamicScreens::only_this, true, -100};
  return r;
}

struct ValidityRow {
  const char* name;
  DisplayRequest request;
  bool valid;
};

void PrintTo(const ValidityRow& row, std::ostream* os) { *os << row.name; }

class DisplayRequestValidityTest : public testing::TestWithParam<ValidityRow> {};

TEST_P(DisplayRequestValidityTest, Validates) { EXPECT_EQ(GetParam().request.isValid(), GetParam().valid); }

// Rules in the rows: match_viewer needs both viewer sides finite and within 100 to 10000
// inclusive. hold_dynamic needs hold_seconds from 0 to 3600. set_dynamic needs size, screens and a
// viewer of at least 100, with the tablet flag optional. set_mode, set_stream_scale and
// set_display need only their own field present, so ids of -7 and 0 pass. restore and end_dynamic
// need nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayRequestValidityTest,
    testing::Values(
        ValidityRow{"match_100_by_10000", viewer(Action::match_viewer, 100, 10000), true},
        ValidityRow{"match_width_99_9", viewer(Action::match_viewer, 99.9, 800), false},
        ValidityRow{"match_width_10000_5", viewer(Action::match_viewer, 10000.5, 800), false},
        ValidityRow{"match_missing_height", viewer(Action::match_viewer, 393, std::nullopt), false},
        ValidityRow{"match_nan_height", viewer(Action::match_viewer, 393, kNaN), false},
        ValidityRow{"match_infinite_width", viewer(Action::match_viewer, kInf, 800), false},
        ValidityRow{"hold_3600", hold(3600), true},
        ValidityRow{"hold_0", hold(0), true},
        ValidityRow{"hold_3601", hold(3601), false},
        ValidityRow{"hold_negative", hold(-1), false},
        ValidityRow{"hold_missing", hold(std::nullopt), false},
        ValidityRow{"dynamic_complete", dynamicRequest(true, true, true), true},
        ValidityRow{"dynamic_without_tablet_flag", dynamicRequest(true, true, std::nullopt), true},
        ValidityRow{"dynamic_without_screens", dynamicRequest(true, false, std::nullopt), false},
        ValidityRow{"dynamic_without_size", dynamicRequest(false, true, std::nullopt), false},
        ValidityRow{"dynamic_small_viewer", [] {
                      // Size, screens and tablet flag are all present, so the 99-point width alone
                      // makes this row fail.
                      auto r = dynamicRequest(true, true, false);
                      r.viewer_width = 99;
                      return r;
                    }(),
                    false},
        ValidityRow{"restore_with_junk", withJunk(Action::restore), true},
        ValidityRow{"end_dynamic_with_junk", withJunk(Action::end_dynamic), true},
        ValidityRow{"restore_bare", request(Action::restore), true},
        ValidityRow{"set_mode_with_any_id", withJunk(Action::set_mode), true},
        ValidityRow{"set_mode_without_id", request(Action::set_mode), false},
        ValidityRow{"set_stream_scale_present", withJunk(Action::set_stream_scale), true},
        ValidityRow{"set_stream_scale_missing", request(Action::set_stream_scale), false},
        ValidityRow{"set_display_present", withJunk(Action::set_display), true},
        ValidityRow{"set_display_missing", request(Action::set_display), false},
        ValidityRow{"match_with_junk_sides", withJunk(Action::match_viewer), false}),
    [](const auto& row) { return std::string(row.param.name); });

// An absent optional is left out of the object rather than written as null, so a bare restore is
// only its action.
TEST(DisplayRequestJson, WritesOnlyPresentFields) {
  const auto r = request(Action::restore);
  EXPECT_EQ(encodeWire(r), R"({"action":"restore"})");
  EXPECT_EQ(decodeWire<DisplayRequest>(R"({"action":"restore"})"), r);
}

TEST(DisplayRequestJson, EveryFieldRoundTrips) {
  // Every optional field is set, so the object below has ten keys. 4'000'000'000 fits the unsigned
  // display id although it is beyond int32.
  const DisplayRequest r{Action::set_dynamic, 12, 1024.5, 1366, StreamScale::standard, 4'000'000'000u,
                         DynamicDisplaySize::larger_text, DynamicScreens::only_this, false, 3600};
  const Json json = r.toJson();
  EXPECT_EQ(json.size(), 10u);
  EXPECT_EQ(json.at("action"), "set_dynamic");
  EXPECT_EQ(json.at("dynamic_size"), "larger_text");
  EXPECT_EQ(decodeWire<DisplayRequest>(encodeWire(r)), r);
}

TEST(DisplayRequestJson, EveryActionTravelsByName) {
  // JsonEnumCases<Action>::cases pairs each value with its wire name, and decoding each name must
  // give that value back.
  for (const auto& [action, name] : JsonEnumCases<Action>::cases) {
    const auto decoded = decodeWire<DisplayRequest>(R"({"action":")" + std::string(name) + R"("})");
    EXPECT_EQ(decoded.action, action) << name;
  }
  // Eight actions, listed from set_mode to hold_dynamic; adding one changes this count.
  EXPECT_EQ(JsonEnumCases<Action>::cases.size(), 8u);
  EXPECT_EQ(JsonEnumCases<Action>::cases.front().second, "set_mode");
  EXPECT_EQ(JsonEnumCases<Action>::cases.back().second, "hold_dynamic");
}

TEST(DisplayRequestJson, NullsReadAsAbsent) {
  // Explicit nulls for optional fields decode like missing keys and leave a bare request.
  const auto r = decodeWire<DisplayRequest>(R"({"action":"match_viewer","viewer_width":null,"mode_id":null})");
  EXPECT_EQ(r, request(Action::match_viewer));
}

TEST(DisplayRequestJson, RejectsBadRequests) {
  // Rejected in turn: no action, a null action, an unknown action, a mode id given as a string, a
  // mode id one past int32, a negative display id, unknown scale and screens names, a fractional
  // hold, a number for the tablet flag, and a top-level string instead of an object.
  for (const char* text : {
           R"({})",
           R"({"action":null})",
           R"({"action":"reboot"})",
           R"({"action":"set_mode","mode_id":"3"})",
           R"({"action":"set_mode","mode_id":2147483648})",
           R"({"action":"set_display","display_id":-1})",
           R"({"action":"set_stream_scale","stream_scale":"ultra"})",
           R"({"action":"set_dynamic","screens":"everywhere"})",
           R"({"action":"hold_dynamic","hold_seconds":1.5})",
           R"({"action":"set_dynamic","viewer_is_tablet":1})",
           R"("restore")",
       }) {
    // The trace names the input when a row fails to throw.
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeWire<DisplayRequest>(text), JsonError);
  }
}

}  // namespace
}  // namespace kv::core
