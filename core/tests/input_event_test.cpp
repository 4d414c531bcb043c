/*
 * Tests InputEvent in three ways: validity rules through InputAuthority::isValid, the exact string
 * names of InputKind, and the JSON wire form through encodeWire/decodeWire and toJson/fromJson.
 * Most cases start from a known event and change one field, so each row tests a single rule. The
 * validity rows and the decode-failure rows run as parameterized suites, and each row's name
 * becomes its test name. decodeWire is expected to reject a bad value by throwing JsonError for
 * the whole event, never by skipping the field.
 */
#include "core/input_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/input_lease.h"

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The lease in the validity test is built with this revision, so rows that set 6 or 8 are stale on
// either side of it.
constexpr std::uint64_t kRevision = 7;

// Shared by the events and the lease so the epochs match. Dereferencing assumes the literal
// parses.
const platform::Uuid kEpoch = *platform::Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");

// A valid pointer event aimed at kRevision.
InputEvent pointerEvent() {
  InputEvent e;
  e.session_epoch = kEpoch;
  e.sequence = 1;
  e.geometry_revision = kRevision;
  e.kind = InputKind::pointer;
  // The midpoint sits inside the inclusive [0, 1] range the position rows accept.
  e.position = DesktopPoint{0.5, 0.5};
  return e;
}

// Clears the position, then adds back only what the kind needs: a position for click, pointer and
// buttonDown, text for text, and a key code for the key kinds. So scroll, buttonUp, releaseAll and
// lease come out with no position. The "fields each kind needs" rows show that removing one of
// these makes the event invalid.
InputEvent eventOfKind(InputKind kind) {
  InputEvent e = pointerEvent();
  e.kind = kind;
  e.position.reset();
  if (kind == InputKind::click || kind == InputKind::pointer || kind == InputKind::buttonDown)
    e.position = DesktopPoint{0.5, 0.5};
  if (kind == InputKind::text) e.text = "a";
  if (kind == InputKind::keyDown || kind == InputKind::keyUp) e.key_code = 36;
  return e;
}

// Builds text whose length is counted in bytes. For example, 4096 copies of a two-byte unit gives
// 8192 bytes, exactly the accepted limit.
std::string repeated(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// name feeds the test-name generator, so it must be a valid gtest name (letters, digits,
// underscores). make is a factory so each test builds a fresh event.
struct ValidityRow {
  const char* name;
  std::function<InputEvent()> make;
  bool valid;
};

class InputEventValidity : public testing::TestWithParam<ValidityRow> {};

TEST_P(InputEventValidity, MatchesTheRules) {
  // Epoch kEpoch, revision kRevision, created at 100 with duration 2. isValid takes no time
  // argument, so only the event's own fields decide the result.
  const InputAuthority lease(kEpoch, kRevision, 100, 2);
  EXPECT_EQ(lease.isValid(GetParam().make()), GetParam().valid);
}

// Applies one change to the plain event of a kind, so a row differs from a valid event in one
// field only.
InputEvent with(InputKind kind, const std::function<void(InputEvent&)>& change) {
  InputEvent e = eventOfKind(kind);
  change(e);
  return e;
}

// Limits the rows pin down: click_count accepts 3 but refuses 0 and 4; button accepts 2 but
// refuses 3 and -1; each delta must be finite with magnitude up to 10000 (10000.5 is refused);
// text is limited to 8192 bytes on any kind, so 4097 two-byte units (8194 bytes) fail. Empty text
// passes but a text event with no text fails. Scroll phase accepts 8, 128 or absent and refuses 3
// and 16. Momentum phase accepts 3 but refuses 4 and -1. A position, on any kind, must lie in [0,
// 1] and not be NaN.
const ValidityRow kValidityRows[] = {
    // Every kind in its plain form.
    {"click", [] { return eventOfKind(InputKind::click); }, true},
    {"pointer", [] { return eventOfKind(InputKind::pointer); }, true},
    {"buttonDown", [] { return eventOfKind(InputKind::buttonDown); }, true},
    {"buttonUp", [] { return eventOfKind(InputKind::buttonUp); }, true},
    {"scroll", [] { return eventOfKind(InputKind::scroll); }, true},
    {"text", [] { return eventOfKind(InputKind::text); }, true},
    {"keyDown", [] { return eventOfKind(InputKind::keyDown); }, true},
    {"keyUp", [] { return eventOfKind(InputKind::keyUp); }, true},
    {"releaseAll", [] { return eventOfKind(InputKind::releaseAll); }, true},
    {"lease", [] { return eventOfKind(InputKind::lease); }, true},
    // Geometry: only the kinds that let go of input (and the lease) may carry a stale revision.
    {"pointer_stale_revision", [] { return with(InputKind::pointer, [](auto& e) { e.geometry_revision = 6; }); }, false},
    {"click_stale_revision", [] { return with(InputKind::click, [](auto& e) { e.geometry_revision = 8; }); }, false},
    {"scroll_stale_revision", [] { return with(InputKind::scroll, [](auto& e) { e.geometry_revision = 6; }); }, false},
    {"keyDown_stale_revision", [] { return with(InputKind::keyDown, [](auto& e) { e.geometry_revision = 6; }); }, false},
    {"buttonUp_stale_revision", [] { return with(InputKind::buttonUp, [](auto& e) { e.geometry_revision = 6; }); }, true},
    {"keyUp_stale_revision", [] { return with(InputKind::keyUp, [](auto& e) { e.geometry_revision = 6; }); }, true},
    {"releaseAll_stale_revision", [] { return with(InputKind::releaseAll, [](auto& e) { e.geometry_revision = 6; }); }, true},
    {"lease_stale_revision", [] { return with(InputKind::lease, [](auto& e) { e.geometry_revision = 6; }); }, true},
    // Click count applies to every kind.
    {"lease_click_count_0", [] { return with(InputKind::lease, [](auto& e) { e.click_count = 0; }); }, false},
    {"keyDown_click_count_0", [] { return with(InputKind::keyDown, [](auto& e) { e.click_count = 0; }); }, false},
    {"click_count_3", [] { return with(InputKind::click, [](auto& e) { e.click_count = 3; }); }, true},
    {"click_count_4", [] { return with(InputKind::click, [](auto& e) { e.click_count = 4; }); }, false},
    // Buttons.
    {"button_2", [] { return with(InputKind::buttonDown, [](auto& e) { e.button = 2; }); }, true},
    {"button_3", [] { return with(InputKind::buttonDown, [](auto& e) { e.button = 3; }); }, false},
    {"button_minus_1", [] { return with(InputKind::buttonDown, [](auto& e) { e.button = -1; }); }, false},
    // Deltas.
    {"delta_x_10000", [] { return with(InputKind::scroll, [](auto& e) { e.delta_x = 10000; }); }, true},
    {"delta_y_minus_10000", [] { return with(InputKind::scroll, [](auto& e) { e.delta_y = -10000; }); }, true},
    {"delta_x_10000_5", [] { return with(InputKind::scroll, [](auto& e) { e.delta_x = 10000.5; }); }, false},
    {"delta_y_10000_5", [] { return with(InputKind::scroll, [](auto& e) { e.delta_y = 10000.5; }); }, false},
    {"delta_x_infinite", [] { return with(InputKind::scroll, [](auto& e) { e.delta_x = kInf; }); }, false},
    {"delta_y_minus_infinite", [] { return with(InputKind::scroll, [](auto& e) { e.delta_y = -kInf; }); }, false},
    {"delta_x_nan", [] { return with(InputKind::scroll, [](auto& e) { e.delta_x = kNaN; }); }, false},
    {"delta_y_nan", [] { return with(InputKind::scroll, [](auto& e) { e.delta_y = kNaN; }); }, false},
    // Text length in UTF-8 bytes.
    {"text_8192_bytes", [] { return with(InputKind::text, [](auto& e) { e.text = std::string(8192, 'a'); }); }, true},
    {"text_8193_bytes", [] { return with(InputKind::text, [](auto& e) { e.text = std::string(8193, 'a'); }); }, false},
    {"text_4096_two_byte_letters", [] { return with(InputKind::text, [](auto& e) { e.text = repeated("\xC3\xA9", 4096); }); }, true},
    {"text_4097_two_byte_letters", [] { return with(InputKind::text, [](auto& e) { e.text = repeated("\xC3\xA9", 4097); }); }, false},
    {"text_empty", [] { return with(InputKind::text, [](auto& e) { e.text = ""; }); }, true},
    {"text_absent", [] { return with(InputKind::text, [](auto& e) { e.text.reset(); }); }, false},
    {"long_text_on_key_event", [] { return with(InputKind::keyDown, [](auto& e) { e.text = std::string(8193, 'a'); }); }, false},
    // Phases.
    {"scroll_phase_16", [] { return with(InputKind::scroll, [](auto& e) { e.scroll_phase = 16; }); }, false},
    {"scroll_phase_3", [] { return with(InputKind::scroll, [](auto& e) { e.scroll_phase = 3; }); }, false},
    {"scroll_phase_128", [] { return with(InputKind::scroll, [](auto& e) { e.scroll_phase = 128; }); }, true},
    {"scroll_phase_8", [] { return with(InputKind::scroll, [](auto& e) { e.scroll_phase = 8; }); }, true},
    {"scroll_phase_absent", [] { return with(InputKind::scroll, [](auto& e) { e.scroll_phase.reset(); }); }, true},
    {"momentum_phase_3", [] { return with(InputKind::scroll, [](auto& e) { e.momentum_phase = 3; }); }, true},
    {"momentum_phase_4", [] { return with(InputKind::scroll, [](auto& e) { e.momentum_phase = 4; }); }, false},
    {"momentum_phase_minus_1", [] { return with(InputKind::scroll, [](auto& e) { e.momentum_phase = -1; }); }, false},
    // Position.
    {"position_0_0", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{0, 0}; }); }, true},
    {"position_1_1", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{1, 1}; }); }, true},
    {"position_x_above_1", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{1.0000001, 0.5}; }); }, false},
    {"position_x_below_0", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{-0.0001, 0.5}; }); }, false},
    {"position_x_nan", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{kNaN, 0.5}; }); }, false},
    {"position_y_nan", [] { return with(InputKind::pointer, [](auto& e) { e.position = DesktopPoint{0.5, kNaN}; }); }, false},
    {"keyDown_position_x_above_1", [] { return with(InputKind::keyDown, [](auto& e) { e.position = DesktopPoint{1.0000001, 0.5}; }); }, false},
    {"keyDown_position_x_below_0", [] { return with(InputKind::keyDown, [](auto& e) { e.position = DesktopPoint{-0.0001, 0.5}; }); }, false},
    {"keyDown_position_nan", [] { return with(InputKind::keyDown, [](auto& e) { e.position = DesktopPoint{kNaN, 0.5}; }); }, false},
    // Fields each kind needs.
    {"scroll_without_position", [] { return with(InputKind::scroll, [](auto& e) { e.position.reset(); }); }, true},
    {"click_without_position", [] { return with(InputKind::click, [](auto& e) { e.position.reset(); }); }, false},
    {"pointer_without_position", [] { return with(InputKind::pointer, [](auto& e) { e.position.reset(); }); }, false},
    {"buttonDown_without_position", [] { return with(InputKind::buttonDown, [](auto& e) { e.position.reset(); }); }, false},
    {"keyUp_without_key_code", [] { return with(InputKind::keyUp, [](auto& e) { e.key_code.reset(); }); }, false},
    {"keyDown_without_key_code", [] { return with(InputKind::keyDown, [](auto& e) { e.key_code.reset(); }); }, false},
    // Not looked at: sequence, modifier flags and press identifier.
    {"any_modifiers_and_press", [] { return with(InputKind::click, [](auto& e) {
       // All three fields get unusual values, yet the row is still valid. The sequence is checked
       // by accept, not by isValid, as the lease tests show.
       e.modifier_flags = ~std::uint64_t{0};
       e.press_id = kEpoch;
       e.sequence = 0;
     }); }, true},
};

// Names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Rows, InputEventValidity, testing::ValuesIn(kValidityRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Names must match exactly in both directions, and anything else maps to nullopt rather than being
// normalized.
TEST(InputKind, RawValuesAreExactAndCaseSensitive) {
  const std::pair<InputKind, const char*> names[] = {
      {InputKind::click, "click"},           {InputKind::pointer, "pointer"},
      {InputKind::buttonDown, "buttonDown"}, {InputKind::buttonUp, "buttonUp"},
      {InputKind::scroll, "scroll"},         {InputKind::text, "text"},
      {InputKind::keyDown, "keyDown"},       {InputKind::keyUp, "keyUp"},
      {InputKind::releaseAll, "releaseAll"}, {InputKind::lease, "lease"},
  };
  // Each pair is checked both ways, so caseName and caseNamed must stay inverses.
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(caseName(kind), name);
    EXPECT_EQ(caseNamed<InputKind>(name), kind);
  }
  // Wrong case, snake case and the empty string all fail, so no case folding or separator mapping
  // takes place.
  for (const char* other : {"Click", "buttondown", "button_down", "key_down", "release_all", "LEASE", ""})
    EXPECT_EQ(caseNamed<InputKind>(other), std::nullopt) << other;
}

// Sets every optional and gives each field a value other than its default. This lets round-trip,
// equality and decode-failure tests see every key.
InputEvent fullEvent() {
  InputEvent e = pointerEvent();
  e.kind = InputKind::scroll;
  e.sequence = 42;
  e.position = DesktopPoint{0.25, 0.75};
  e.delta_x = -1.5;
  e.delta_y = 3;
  // The slash appears in the expected JSON escaped as "\/", and the multi-byte bytes are written
  // raw.
  e.text = "h\xC3\xA9/";
  // 65535 round-trips, while the decode rows refuse 65536 and -1, so it is the largest accepted
  // key code.
  e.key_code = 65535;
  // 1u << 20 is 1048576, the value the expected JSON shows.
  e.modifier_flags = 1u << 20;
  e.button = 1;
  e.click_count = 2;
  e.press_id = *platform::Uuid::parse("00000000-0000-4000-8000-0000000000AB");
  e.scroll_phase = 128;
  e.momentum_phase = 3;
  return e;
}

TEST(InputEventJson, WritesRequiredKeysOnlyWhenOptionalsAreEmpty) {
  InputEvent e = pointerEvent();
  e.kind = InputKind::releaseAll;
  e.position.reset();
  // Empty optionals are left out rather than written as null, and keys appear in sorted order. The
  // output also shows the defaults: button 0, click_count 1, zero deltas and zero modifier flags.
  // The epoch is written in upper case.
  EXPECT_EQ(encodeWire(e),
            R"({"button":0,"click_count":1,"delta_x":0,"delta_y":0,"geometry_revision":7,"kind":"releaseAll",)"
            R"("modifier_flags":0,"sequence":1,"session_epoch":"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"})");
}

TEST(InputEventJson, WritesEveryFieldSortedAndReadsItBack) {
  const InputEvent e = fullEvent();
  const auto text = encodeWire(e);
  // delta_y 3 is written as an integer and -1.5 as a decimal. The nested position object also has
  // its keys sorted.
  EXPECT_EQ(text,
            R"({"button":1,"click_count":2,"delta_x":-1.5,"delta_y":3,"geometry_revision":7,"key_code":65535,)"
            R"("kind":"scroll","modifier_flags":1048576,"momentum_phase":3,)"
            R"("position":{"x":0.25,"y":0.75},"press_id":"00000000-0000-4000-8000-0000000000AB",)"
            R"("scroll_phase":128,"sequence":42,"session_epoch":"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",)"
            "\"text\":\"h\xC3\xA9\\/\"}");
  // Decoding the written text must give back an event equal to the original, which the equality
  // test shows compares every field.
  EXPECT_EQ(decodeWire<InputEvent>(text), e);
}

TEST(InputEventJson, ReadsLowerCaseUuidsAndNullOptionals) {
  // A lower-case UUID is accepted, explicit nulls count as absent optionals, and the unknown
  // "extra" key is ignored along with its nested content.
  const auto e = decodeWire<InputEvent>(
      R"({"session_epoch":"6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8","sequence":1,"geometry_revision":7,)"
      R"("kind":"pointer","position":{"x":0.5,"y":0.5},"delta_x":0,"delta_y":0,"modifier_flags":0,)"
      R"("button":0,"click_count":1,"text":null,"key_code":null,"press_id":null,"scroll_phase":null,)"
      R"("momentum_phase":null,"extra":{"nested":[1,2,3]}})");
  // The lower-case epoch must compare equal to the upper-case one parsed for kEpoch.
  EXPECT_EQ(e, pointerEvent());
}

TEST(InputEventJson, EqualityCoversEveryField) {
  const InputEvent base = fullEvent();
  // Each lambda changes a different single field of fullEvent. If operator== skipped a field, the
  // matching index would fail.
  const std::function<void(InputEvent&)> changes[] = {
      [](auto& e) { e.session_epoch = platform::Uuid{}; },
      [](auto& e) { e.sequence += 1; },
      [](auto& e) { e.geometry_revision += 1; },
      [](auto& e) { e.kind = InputKind::pointer; },
      [](auto& e) { e.position.reset(); },
      [](auto& e) { e.delta_x += 1; },
      [](auto& e) { e.delta_y += 1; },
      [](auto& e) { e.text.reset(); },
      [](auto& e) { e.key_code.reset(); },
      [](auto& e) { e.modifier_flags += 1; },
      [](auto& e) { e.button += 1; },
      [](auto& e) { e.click_count += 1; },
      [](auto& e) { e.press_id.reset(); },
      [](auto& e) { e.scroll_phase.reset(); },
      [](auto& e) { e.momentum_phase.reset(); },
  };
  // The index in the message identifies which change went unnoticed.
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    InputEvent changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "field " << i;
  }
}

// encodeWire throws JsonError on an infinite delta or a NaN coordinate, because JSON has no way to
// write these numbers.
TEST(InputEventJson, RefusesToWriteNonFiniteNumbers) {
  InputEvent e = pointerEvent();
  e.delta_y = kInf;
  EXPECT_THROW(encodeWire(e), JsonError);
  e = pointerEvent();
  e.position = DesktopPoint{kNaN, 0};
  EXPECT_THROW(encodeWire(e), JsonError);
}

struct DecodeFailureRow {
  const char* name;
  const char* key;
  // The key is erased only when value is null.
  Json value;  // null removes the key
};

class InputEventDecodeFailure : public testing::TestWithParam<DecodeFailureRow> {};

TEST_P(InputEventDecodeFailure, FailsTheWholeEvent) {
  // Starting from fullEvent's valid JSON means the throw can only come from the one key the row
  // touches.
  Json j = fullEvent().toJson();
  if (GetParam().value.is_null()) j.erase(GetParam().key);
  else j[GetParam().key] = GetParam().value;
  EXPECT_THROW(InputEvent::fromJson(j), JsonError);
}

// Only the nine keys listed as missing are required. Position, text, key_code, press_id and the
// phases may be left out. Sequence must fit an unsigned 64-bit integer, so -1, 2^64, 1.5 and 1e300
// fail. button fails at 2^63. Strings and booleans are never coerced to numbers. UUIDs need
// hyphens and no braces, and a position must be an object holding both x and y.
const DecodeFailureRow kDecodeFailureRows[] = {
    {"missing_session_epoch", "session_epoch", nullptr},
    {"missing_sequence", "sequence", nullptr},
    {"missing_geometry_revision", "geometry_revision", nullptr},
    {"missing_kind", "kind", nullptr},
    {"missing_delta_x", "delta_x", nullptr},
    {"missing_delta_y", "delta_y", nullptr},
    {"missing_modifier_flags", "modifier_flags", nullptr},
    {"missing_button", "button", nullptr},
    {"missing_click_count", "click_count", nullptr},
    {"kind_upper_case", "kind", "Click"},
    {"kind_lower_case", "kind", "buttondown"},
    {"kind_snake_case", "kind", "button_down"},
    {"kind_not_a_string", "kind", 1},
    {"sequence_negative", "sequence", -1},
    {"sequence_2_to_64", "sequence", Json::parse("18446744073709551616")},
    {"sequence_fractional", "sequence", 1.5},
    {"sequence_huge_double", "sequence", 1e300},
    {"key_code_65536", "key_code", 65536},
    {"key_code_negative", "key_code", -1},
    {"button_2_to_63", "button", Json::parse("9223372036854775808")},
    {"button_string", "button", "0"},
    {"delta_x_string", "delta_x", "1"},
    {"delta_y_bool", "delta_y", true},
    {"session_epoch_not_uuid", "session_epoch", "not-a-uuid"},
    {"session_epoch_without_hyphens", "session_epoch", "6F1C2A3B4D5E4F60817293A4B5C6D7E8"},
    {"press_id_braced", "press_id", "{6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8}"},
    {"position_missing_y", "position", Json::parse(R"({"x":0.5})")},
    {"position_array", "position", Json::parse("[0.5,0.5]")},
    {"text_number", "text", 5},
    {"scroll_phase_fraction", "scroll_phase", 1.5},
};

INSTANTIATE_TEST_SUITE_P(Rows, InputEventDecodeFailure, testing::ValuesIn(kDecodeFailureRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kv::core
