/*
 * Tests the wire JSON layer. encodeSortedKeysJSON writes compact text with keys sorted by bytes at
 * every level; encodeWire and decodeWire carry structures through their toJson and fromJson, and
 * encodeJson and decodeJson handle single values. Sample mirrors a wire structure, so one type
 * covers strings, base64 bytes, UUIDs, integers and doubles, both required and optional. The
 * suites pin exact output text; strict integer, base64 and UUID forms; refusal of non-finite
 * numbers; and rejection of malformed or too deeply nested input, while unknown and null members
 * are read past.
 */
#include "core/wire_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/input_event.h"
#include "core/session_metrics.h"

namespace kv::core {
namespace {

// Non-finite values, which the encoder must refuse and integer decoding must never convert.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A small structure with one field of each form, as the wire structures are built.
struct Sample {
  std::string name;
  Bytes payload;
  // An absent id is left out of the output; when present, it is written as an upper-case UUID
  // string.
  std::optional<platform::Uuid> id;
  // A 32-bit optional, so reading it exercises the range checks.
  std::optional<std::int32_t> small;
  std::optional<double> ratio;

  bool operator==(const Sample&) const = default;

  // Writes each field under its key and drops empty optionals; the encoder sorts the keys whatever
  // order they are written in.
  Json toJson() const {
    return JsonObjectWriter()
        .field("name", name)
        .field("payload", payload)
        .field("id", id)
        .field("small", small)
        .field("ratio", ratio)
        .take();
  }
  // required throws JsonError on a missing or null key, while optional reads either as empty. The
  // values are listed in the struct's declaration order for aggregate initialisation.
  static Sample fromJson(const Json& j) {
    const JsonObjectReader r(j);
    return {r.required<std::string>("name"), r.required<Bytes>("payload"), r.optional<platform::Uuid>("id"),
            r.optional<std::int32_t>("small"), r.optional<double>("ratio")};
  }
};

// "display_id" sorts before "displays" because '_' (0x5F) is below 's' (0x73) in byte order.
TEST(WireJson, WritesSortedCompactKeys) {
  Json j;
  j["displays"] = 1;
  j["display_id"] = 2;
  EXPECT_EQ(encodeSortedKeysJSON(j), R"({"display_id":2,"displays":1})");
}

// Byte order puts upper case before '_' and '_' before lower case, places a key before its longer
// extensions, and also sorts objects nested inside arrays.
TEST(WireJson, SortsKeysAtEveryLevelInByteOrder) {
  const Json j = Json::parse(R"({"candidate_mid":"0","candidate":"c","candidate_line":"l",)"
                             R"("outer":[{"zeta":1,"alpha":{"b":true,"a":false,"B":null}}],"Upper":0,"_u":0})");
  EXPECT_EQ(encodeSortedKeysJSON(j),
            R"({"Upper":0,"_u":0,"candidate":"c","candidate_line":"l","candidate_mid":"0",)"
            R"("outer":[{"alpha":{"B":null,"a":false,"b":true},"zeta":1}]})");
}

// The expected text holds only '/' and '+', so the test checks that each '/' is written escaped
// and still decodes to the same bytes.
TEST(WireJson, Base64SlashesAreEscapedAndReadBack) {
  const Sample s{"x", Bytes{0xFF, 0xFF, 0xFF, 0xFB, 0xEF, 0xBE}, std::nullopt, std::nullopt, std::nullopt};
  const auto text = encodeWire(s);
  EXPECT_EQ(text, R"({"name":"x","payload":"\/\/\/\/++++"})");
  EXPECT_EQ(decodeWire<Sample>(text), s);
}

// One string's text and the exact characters expected between the quotes.
struct EscapeRow {
  const char* name;
  std::string text;
  std::string written;
};

class WireJsonStrings : public testing::TestWithParam<EscapeRow> {};

TEST_P(WireJsonStrings, AreWrittenExactlyAndReadBack) {
  // Encodes a bare string so only the string escaping is measured, then parses it back to check
  // that the escapes reverse exactly.
  const auto written = encodeSortedKeysJSON(Json(GetParam().text));
  EXPECT_EQ(written, "\"" + GetParam().written + "\"");
  EXPECT_EQ(parseJson(written).get<std::string>(), GetParam().text);
}

const EscapeRow kEscapeRows[] = {
    {"plain", "Kestrel", "Kestrel"},
    {"quote", "say \"hi\"", R"(say \"hi\")"},
    {"backslash", R"(a\b)", R"(a\\b)"},
    {"solidus", "a/b", R"(a\/b)"},
    {"tab", "Pat's\tiPad", R"(Pat's\tiPad)"},
    {"short_escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"nul", std::string("\0", 1), R"(\u0000)"},
    {"control_01", "\x01", R"(\u0001)"},
    {"control_1f_lower_case_hex", "\x1F", R"(\u001f)"},
    {"control_0b", "\x0B", R"(\u000b)"},
    {"delete_is_raw", "\x7F", "\x7F"},
    {"non_ascii_letter_is_raw", "Jos\xC3\xA9's iPad", "Jos\xC3\xA9's iPad"},
    {"emoji_is_raw", "\xF0\x9F\x93\xB1", "\xF0\x9F\x93\xB1"},
    {"line_separator_is_raw", "\xE2\x80\xA8", "\xE2\x80\xA8"},
};
INSTANTIATE_TEST_SUITE_P(Rows, WireJsonStrings, testing::ValuesIn(kEscapeRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Keys go through the same escaping as values.
TEST(WireJson, EscapesKeysLikeValues) {
  Json j;
  j["a/b"] = 1;
  EXPECT_EQ(encodeSortedKeysJSON(j), R"({"a\/b":1})");
}

// Empty optionals produce no key at all rather than null, and an empty Bytes becomes the empty
// string. When filled, the keys still come out sorted, though the writer adds them in another
// order.
TEST(WireJson, EmptyOptionalsAreLeftOutAndRequiredKeysStaySorted) {
  const Sample s{"n", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(encodeWire(s), R"({"name":"n","payload":""})");
  const Sample full{"n", {1}, platform::Uuid{}, -5, 0.5};
  EXPECT_EQ(encodeWire(full),
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"n","payload":"AQ==","ratio":0.5,"small":-5})");
}

// Output is upper case, and both cases decode to the same value.
TEST(WireJson, WritesUuidsInUpperCaseAndReadsEitherCase) {
  const auto id = platform::Uuid::parse("abcdef01-2345-4678-9abc-def012345678");
  ASSERT_TRUE(id);
  EXPECT_EQ(encodeJson(*id), "ABCDEF01-2345-4678-9ABC-DEF012345678");
  EXPECT_EQ(decodeJson<platform::Uuid>(Json("abcdef01-2345-4678-9abc-def012345678")), *id);
  EXPECT_EQ(decodeJson<platform::Uuid>(Json("ABCDEF01-2345-4678-9ABC-DEF012345678")), *id);
}

// Null for an optional key reads as absent, and an unknown member with nested content is skipped.
TEST(WireJson, NullOptionalAndUnknownMemberAreIgnoredOnInput) {
  const auto s = decodeWire<Sample>(
      R"({"name":"n","payload":"AQ==","id":null,"small":null,"ratio":null,"unknown":{"a":[1,{"b":null}]}})");
  EXPECT_EQ(s, (Sample{"n", {1}, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(WireJson, NullForARequiredKeyIsMissing) {
  // A null name counts as missing, so required throws rather than reading an empty string.
  EXPECT_THROW(decodeWire<Sample>(R"({"name":null,"payload":"AQ=="})"), JsonError);
}

TEST(WireJson, NumbersRoundTripExactly) {
  // Covers signed zero, the smallest subnormal, a long fraction and both extremes; each must
  // decode to the identical double.
  for (const double d : {0.0, -0.0, 0.1, -1.5, 1e-7, 1e16, 1e300, 5e-324, 722000000.123456789,
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()}) {
    const auto text = encodeSortedKeysJSON(encodeJson(d));
    EXPECT_EQ(decodeJson<double>(parseJson(text)), d) << text;
  }
  // Values at the edges of the 64-bit integer ranges are written as plain integers, with no
  // exponent or rounding.
  EXPECT_EQ(encodeSortedKeysJSON(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(encodeSortedKeysJSON(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(WireJson, NegativeZeroIsWrittenSoThatItReadsBackAndWritesTheSame) {
  // "-0" would read back as the integer 0 and then be written as "0".
  const std::string written = encodeSortedKeysJSON(Json::parse(R"({"delta_x":-0.0})"));
  EXPECT_EQ(written, R"({"delta_x":0})");
  EXPECT_EQ(encodeSortedKeysJSON(parseJson(written)), written);
}

TEST(WireJson, NonFiniteNumbersAreRefusedAndNothingIsProduced) {
  // Each non-finite value throws on its own, when buried inside arrays and objects, and as a Date.
  // Encoding throws rather than returning partial text.
  for (const double d : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(encodeJson(d), JsonError);
    Json nested = Json::object();
    nested["outer"] = Json::array({1, Json::object({{"value", d}})});
    EXPECT_THROW(encodeSortedKeysJSON(nested), JsonError);
    EXPECT_THROW(encodeJson(Date{d}), JsonError);
  }
  // A NaN in an optional field also fails the whole structure.
  Sample s{"n", {}, std::nullopt, std::nullopt, kNaN};
  EXPECT_THROW(encodeWire(s), JsonError);
}

// --- Integers -----------------------------------------------------------------------------

struct IntegerRow {
  // One integer-range case: the JSON text and whether it must decode to the type under test.
  const char* name;
  const char* json;
  bool fits;
};

// Parses the row's text and checks that decodeJson<T> either succeeds or throws JsonError, so one
// row type serves each integer width.
template <typename T>
void expectRange(const IntegerRow& row) {
  const Json j = parseJson(row.json);
  if (row.fits) EXPECT_NO_THROW(decodeJson<T>(j)) << row.json;
  else EXPECT_THROW(decodeJson<T>(j), JsonError) << row.json;
}

class UInt64Range : public testing::TestWithParam<IntegerRow> {};
TEST_P(UInt64Range, IsEnforced) { expectRange<std::uint64_t>(GetParam()); }
// Only integer tokens count: "1.0", "1e3" and "1.5" are refused even when the value is whole,
// while "-0" is accepted. 2^64 and -1 fall outside the range.
INSTANTIATE_TEST_SUITE_P(Rows, UInt64Range,
                         testing::Values(IntegerRow{"zero", "0", true}, IntegerRow{"max", "18446744073709551615", true},
                                         IntegerRow{"two_to_64", "18446744073709551616", false},
                                         IntegerRow{"minus_1", "-1", false}, IntegerRow{"minus_0", "-0", true},
                                         IntegerRow{"fraction", "1.5", false}, IntegerRow{"whole_double", "1.0", false},
                                         IntegerRow{"exponent", "1e3", false}, IntegerRow{"huge", "1e300", false},
                                         IntegerRow{"string", "\"1\"", false}, IntegerRow{"bool", "true", false}),
                         [](const auto& row) { return std::string(row.param.name); });

class Int32Range : public testing::TestWithParam<IntegerRow> {};
TEST_P(Int32Range, IsEnforced) { expectRange<std::int32_t>(GetParam()); }
// Both ends of the 32-bit range are accepted, and one past each end is refused.
INSTANTIATE_TEST_SUITE_P(Rows, Int32Range,
                         testing::Values(IntegerRow{"max", "2147483647", true}, IntegerRow{"two_to_31", "2147483648", false},
                                         IntegerRow{"min", "-2147483648", true},
                                         IntegerRow{"below_min", "-2147483649", false},
                                         IntegerRow{"two_to_64", "18446744073709551616", false},
                                         IntegerRow{"minus_huge", "-1e300", false}),
                         [](const auto& row) { return std::string(row.param.name); });

class Int64Range : public testing::TestWithParam<IntegerRow> {};
TEST_P(Int64Range, IsEnforced) { expectRange<std::int64_t>(GetParam()); }
// The last row is 2^63 written as a double, one past the int64 maximum, and it is refused.
INSTANTIATE_TEST_SUITE_P(Rows, Int64Range,
                         testing::Values(IntegerRow{"max", "9223372036854775807", true},
                                         IntegerRow{"two_to_63", "9223372036854775808", false},
                                         IntegerRow{"min", "-9223372036854775808", true},
                                         IntegerRow{"below_min", "-9223372036854775809", false},
                                         IntegerRow{"double_two_to_63", "9.223372036854775808e18", false}),
                         [](const auto& row) { return std::string(row.param.name); });

class UInt16Range : public testing::TestWithParam<IntegerRow> {};
TEST_P(UInt16Range, IsEnforced) { expectRange<std::uint16_t>(GetParam()); }
// 65535 is the largest 16-bit value; 65536 and negatives are refused.
INSTANTIATE_TEST_SUITE_P(Rows, UInt16Range,
                         testing::Values(IntegerRow{"max", "65535", true}, IntegerRow{"above", "65536", false},
                                         IntegerRow{"minus_1", "-1", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A double that is not finite, or does not fit, never turns into an integer: it is refused
// instead of being converted with undefined results.
TEST(WireJson, NonFiniteOrOutOfRangeDoublesAreNotIntegers) {
  // 9223372036854775808.0 and 18446744073709551616.0 are 2^63 and 2^64, each one past a range end,
  // and 0.5 has a fraction. Each value must throw for all four integer types.
  for (const double d : {kNaN, kInf, -kInf, 1e19, -1e19, 9223372036854775808.0, 18446744073709551616.0, 0.5}) {
    EXPECT_THROW(decodeJson<std::int64_t>(Json(d)), JsonError) << d;
    EXPECT_THROW(decodeJson<std::uint64_t>(Json(d)), JsonError) << d;
    EXPECT_THROW(decodeJson<std::int32_t>(Json(d)), JsonError) << d;
    EXPECT_THROW(decodeJson<std::uint16_t>(Json(d)), JsonError) << d;
  }
}

// --- Byte strings, UUIDs and other forms ---------------------------------------------------

struct TextFormRow {
  // One text case and whether the field must accept it.
  const char* name;
  const char* text;
  bool valid;
};

class Base64Field : public testing::TestWithParam<TextFormRow> {};
TEST_P(Base64Field, AcceptsOnlyStandardPaddedBase64) {
  if (GetParam().valid) EXPECT_NO_THROW(decodeJson<Bytes>(Json(GetParam().text)));
  else EXPECT_THROW(decodeJson<Bytes>(Json(GetParam().text)), JsonError);
}
// Base64 must use the standard alphabet with '=' padding to a multiple of four. Inner padding,
// whitespace, the URL-safe alphabet, three pad characters and set unused bits are each refused.
INSTANTIATE_TEST_SUITE_P(Rows, Base64Field,
                         testing::Values(TextFormRow{"empty", "", true}, TextFormRow{"padded_one", "AQ==", true},
                                         TextFormRow{"padded_two", "AQI=", true}, TextFormRow{"plus_slash", "+/+/", true},
                                         TextFormRow{"unpadded", "AQ", false}, TextFormRow{"url_alphabet", "-_-_", false},
                                         TextFormRow{"inner_padding", "A=Q=", false},
                                         TextFormRow{"line_break", "AQID\nBAU=", false},
                                         TextFormRow{"space", "AQ ==", false},
                                         TextFormRow{"non_zero_unused_bits", "AR==", false},
                                         TextFormRow{"three_padding", "A===", false},
                                         TextFormRow{"non_ascii", "\xC3\xA9\xC3\xA9", false}),
                         [](const auto& row) { return std::string(row.param.name); });

class UuidField : public testing::TestWithParam<TextFormRow> {};
TEST_P(UuidField, AcceptsOnlyHyphenatedHex) {
  if (GetParam().valid) EXPECT_NO_THROW(decodeJson<platform::Uuid>(Json(GetParam().text)));
  else EXPECT_THROW(decodeJson<platform::Uuid>(Json(GetParam().text)), JsonError);
}
// Only the hyphenated 8-4-4-4-12 hex form of exactly 36 characters is accepted, in either case;
// braces, moved hyphens, no hyphens or a wrong length are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, UuidField,
    testing::Values(TextFormRow{"upper", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
                    TextFormRow{"lower", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
                    TextFormRow{"short", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
                    TextFormRow{"long", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", false},
                    TextFormRow{"no_hyphens", "E621E1F8C36C495A93FC0C247A3E6E5F0000", false},
                    TextFormRow{"hyphen_moved", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},
                    TextFormRow{"not_hex", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
                    TextFormRow{"braced", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
                    TextFormRow{"empty", "", false}),
    [](const auto& row) { return std::string(row.param.name); });

// Each decoder checks the JSON type, with no number-to-string, string-to-number or 1-to-bool
// conversion. A vector fails on any wrongly typed element, and a structure fails on an array or a
// string.
TEST(WireJson, WrongTypesFailTheRead) {
  EXPECT_THROW(decodeJson<std::string>(Json(5)), JsonError);
  EXPECT_THROW(decodeJson<double>(Json("5")), JsonError);
  EXPECT_THROW(decodeJson<bool>(Json(1)), JsonError);
  EXPECT_THROW(decodeJson<Bytes>(Json(1)), JsonError);
  EXPECT_THROW(decodeJson<platform::Uuid>(Json(nullptr)), JsonError);
  EXPECT_THROW(decodeJson<std::vector<std::int32_t>>(Json::object()), JsonError);
  EXPECT_THROW(decodeJson<std::vector<std::int32_t>>(Json::array({1, "2"})), JsonError);
  EXPECT_THROW(decodeWire<Sample>("[]"), JsonError);
  EXPECT_THROW(decodeWire<Sample>("\"text\""), JsonError);
}

TEST(WireJson, DatesAreSecondsSince2001) {
  // Dates count seconds from a reference at Unix time 978307200, so 978307200.5 is written as 0.5;
  // a negative value, before the reference, reads as it stands.
  EXPECT_EQ(encodeSortedKeysJSON(encodeJson(Date::fromUnix(978307200.5))), "0.5");
  EXPECT_EQ(decodeJson<Date>(Json(-1.25)).since_reference, -1.25);
}

TEST(WireJson, EnumerationsTravelAsCaseNames) {
  // Enumerations use their exact case names; the wrong case or a number throws.
  EXPECT_EQ(encodeJson(InputKind::releaseAll), "releaseAll");
  EXPECT_EQ(decodeJson<InputKind>(Json("keyUp")), InputKind::keyUp);
  EXPECT_THROW(decodeJson<InputKind>(Json("KeyUp")), JsonError);
  EXPECT_THROW(decodeJson<InputKind>(Json(3)), JsonError);
}

// --- Hostile text --------------------------------------------------------------------------

class NotJson : public testing::TestWithParam<const char*> {};
TEST_P(NotJson, FailsToParse) { EXPECT_THROW(parseJson(GetParam()), JsonError); }
// Input must fail to parse when it is empty, has trailing commas or trailing content, uses NaN or
// Infinity literals, holds numbers that overflow a double, or uses single quotes. The same goes
// for unknown escapes, raw tabs inside strings, comments, and malformed bytes inside strings.
INSTANTIATE_TEST_SUITE_P(Rows, NotJson,
                         testing::Values("", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "nan", "NaN",
                                         "Infinity", "1e400", "-1e400", "{} {}", "{\"a\":1}x", "'a'", "\"\\x41\"",
                                         "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"a\tb\"", "/* c */ {}"));

// Builds depth opening tokens followed by depth closing tokens, so nested(2, "[", "]") is "[[]]".
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(WireJson, DeeplyNestedUnknownMemberIsRefusedCleanly) {
  const std::string prefix = R"({"name":"n","payload":"","unknown":)";
  // The outer object adds one level, so kMaxJsonDepth arrays inside it exceed the limit by one;
  // the far deeper runs must still end in JsonError.
  for (const int depth : {kMaxJsonDepth, 1000, 100000}) {
    EXPECT_THROW(decodeWire<Sample>(prefix + nested(depth, "[", "]") + "}"), JsonError) << depth;
    EXPECT_THROW(decodeWire<Sample>(prefix + nested(depth, "{\"a\":", "}") + "}"), JsonError) << depth;
  }
  // Unbalanced nesting is no way round the limit.
  EXPECT_THROW(parseJson(std::string(100000, '[')), JsonError);
  // Leading closing brackets are refused and cannot offset the 200 levels that follow them.
  EXPECT_THROW(parseJson(std::string(100, ']') + nested(200, "[", "]")), JsonError);
}

TEST(WireJson, NestingWithinTheLimitIsRead) {
  const std::string prefix = R"({"name":"n","payload":"","unknown":)";
  // kMaxJsonDepth - 1 arrays plus the outer object reach exactly kMaxJsonDepth levels, which is
  // allowed.
  EXPECT_NO_THROW(decodeWire<Sample>(prefix + nested(kMaxJsonDepth - 1, "[", "]") + "}"));
  // Brackets inside strings do not count as nesting.
  EXPECT_NO_THROW(decodeWire<Sample>(R"({"name":")" + std::string(10000, '[') + R"(\"]","payload":""})"));
}

TEST(WireJson, LargeUnknownMemberIsIgnored) {
  // Two 256 KiB strings in unknown members, one before the required keys, are skipped without
  // disturbing the fields that are read.
  const std::string big(256 * 1024, 'x');
  const auto s = decodeWire<Sample>(R"({"unknown":")" + big + R"(","name":"n","payload":"AQ==","more":[")" + big +
                                    R"("]})");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.payload, Bytes{1});
}

TEST(WireJson, LargeBase64PayloadRoundTrips) {
  Bytes payload(256 * 1024);
  // Multiplying by the odd number 131 and keeping the low byte runs through all 256 byte values in
  // each stretch of 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131);
  const Sample s{"n", payload, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(decodeWire<Sample>(encodeWire(s)), s);
}

TEST(WireJson, ReadingAWrittenEventWithUnknownAndNullMembersGivesTheSameEvent) {
  // A written SessionMetrics, parsed back and then given a null member and an unknown array
  // member, must read as the same value.
  SessionMetrics m{1, 2, 3, 29.97, "internet", std::nullopt};
  Json j = parseJson(encodeWire(m));
  j["frame_age_ms"] = nullptr;
  j["future_field"] = Json::array({Json::object({{"x", 1}})});
  EXPECT_EQ(SessionMetrics::fromJson(j), m);
}

}  // namespace
}  // namespace kv::core
