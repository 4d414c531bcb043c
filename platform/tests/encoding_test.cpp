/*
 * Tests the byte encodings. Base64 is strict: padded, standard alphabet, and accepting only text
 * that base64Encode itself would write. URL-safe base64 accepts padding or none. The file also
 * covers hex, UUID text, percent escapes, and how many bytes secureRandomBytes returns. Most cases
 * are tables run through parameterised tests, with rows printed as their input text.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <ostream>

#include <set>
#include <string>
#include <vector>

#include "platform/random.h"

namespace kv::platform {
namespace {

// n runs from 0 to 7, so every remainder of n mod 3 occurs, giving tails with two, one or no
// padding characters. The bytes from 0xF0 up have their high bits set, so sign-extension errors
// would show.
TEST(Base64, RoundTripsEveryTailLength) {
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << n;
  }
}

struct Base64Row {
  const char* text;
  std::optional<std::string> decoded;  // nothing: refused
};

// Names the row in test listings.
void PrintTo(const Base64Row& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class Base64Strict : public ::testing::TestWithParam<Base64Row> {};

TEST_P(Base64Strict, AcceptsOnlyCanonicalPaddedText) {
  const auto& row = GetParam();
  const auto decoded = base64Decode(row.text);
  if (!row.decoded) {
    EXPECT_EQ(decoded, std::nullopt);
  } else {
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(textOf(*decoded), *row.decoded);
    // Encoding the decoded bytes must rebuild the input exactly, so every accepted text is
    // canonical.
    EXPECT_EQ(base64Encode(*decoded), row.text);  // accepted text is exactly what we write
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Strict,
    ::testing::Values(
        // RFC 4648 test vectors
        Base64Row{"", ""}, Base64Row{"Zg==", "f"}, Base64Row{"Zm8=", "fo"}, Base64Row{"Zm9v", "foo"},
        Base64Row{"Zm9vYg==", "foob"}, Base64Row{"Zm9vYmE=", "fooba"}, Base64Row{"Zm9vYmFy", "foobar"},
        Base64Row{"+/+/", "\xfb\xff\xbf"},
        // refused
        Base64Row{"Zg", {}},          // padding missing
        Base64Row{"Zg=", {}},         // padding short
        Base64Row{"Zg===", {}},       // padding long
        Base64Row{"Zm9=", {}},        // last symbol carries stray bits
        Base64Row{"Zh==", {}},        // stray bits in a one-byte tail
        Base64Row{"====", {}},        // padding only
        Base64Row{"Z===", {}},        // a single dangling symbol
        Base64Row{"Zg==Zg==", {}},    // padding in the middle
        Base64Row{"Zm 9v", {}},       // white space
        Base64Row{"Zm9v\n", {}},      // line break
        Base64Row{"-_-_", {}},        // url alphabet
        Base64Row{"Zm9v*A==", {}},    // foreign symbol
        Base64Row{"Zm9vYmFy=", {}}),  // padding after a full group
    [](const auto& row_info) { return "row" + std::to_string(row_info.index); });

struct Base64UrlRow {
  const char* text;
  std::optional<Bytes> decoded;
};

// Names the row in test listings.
void PrintTo(const Base64UrlRow& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class Base64Url : public ::testing::TestWithParam<Base64UrlRow> {};

// Padding is optional here, but if present it must be complete ("Zg=" is refused). Symbols from
// the standard alphabet, a dangling symbol, stray tail bits and spaces are refused too.
TEST_P(Base64Url, AcceptsTheUrlAlphabetPaddedOrNot) {
  EXPECT_EQ(base64UrlDecode(GetParam().text), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Url,
                         ::testing::Values(Base64UrlRow{"", Bytes{}}, Base64UrlRow{"-_-_", Bytes{0xfb, 0xff, 0xbf}},
                                           Base64UrlRow{"Zg", bytesOf("f")}, Base64UrlRow{"Zg==", bytesOf("f")},
                                           Base64UrlRow{"Zm8", bytesOf("fo")}, Base64UrlRow{"Zm8=", bytesOf("fo")},
                                           Base64UrlRow{"Zg=", {}}, Base64UrlRow{"Z", {}},
                                           Base64UrlRow{"+/+/", {}}, Base64UrlRow{"Zh", {}},
                                           Base64UrlRow{"Zm9v Yg", {}}),
                         [](const auto& row_info) { return "row" + std::to_string(row_info.index); });

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

// 32 bytes are 10 full groups of three plus 2 bytes. That gives 11 groups of 4 characters, 44 in
// all, and the two-byte tail takes exactly one '=', so index 42 is not padding.
TEST(Base64, ThirtyTwoByteKeyIsFortyFourCharactersEndingInOnePad) {
  const auto text = base64Encode(Bytes(32, 0x11));
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[42], '=');
}

struct HexRow {
  const char* text;
  std::optional<Bytes> decoded;
};

// Names the row in test listings.
void PrintTo(const HexRow& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class Hex : public ::testing::TestWithParam<HexRow> {};

// Odd length, non-hex digits, leading space and a "0x" prefix all decode to nullopt.
TEST_P(Hex, DecodesEitherCaseEvenLength) { EXPECT_EQ(hexDecode(GetParam().text), GetParam().decoded); }

INSTANTIATE_TEST_SUITE_P(Table, Hex,
                         ::testing::Values(HexRow{"", Bytes{}}, HexRow{"00ff7A", Bytes{0x00, 0xff, 0x7a}},
                                           HexRow{"ABCDEF", Bytes{0xab, 0xcd, 0xef}}, HexRow{"abc", {}},
                                           HexRow{"0g", {}}, HexRow{" 0", {}}, HexRow{"0x00", {}}),
                         [](const auto& row_info) { return "row" + std::to_string(row_info.index); });

TEST(Hex, EncodesLowerCase) { EXPECT_EQ(hexEncode(Bytes{0x00, 0xAB, 0x7f}), "00ab7f"); }

struct UuidRow {
  const char* text;
  const char* printed;  // nullptr: refused
};

// Names the row in test listings.
void PrintTo(const UuidRow& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class UuidParse : public ::testing::TestWithParam<UuidRow> {};

TEST_P(UuidParse, ParsesEitherCaseAndPrintsUpperCase) {
  const auto uuid = Uuid::parse(GetParam().text);
  if (!GetParam().printed) {
    EXPECT_EQ(uuid, std::nullopt);
  } else {
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->text(), GetParam().printed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidParse,
    ::testing::Values(
        UuidRow{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
        UuidRow{"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
        UuidRow{"3f2504E0-4f89-41D3-9a0c-0305E82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
        UuidRow{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        UuidRow{"3f2504e04f8941d39a0c0305e82c3301", nullptr},        // no hyphens
        UuidRow{"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", nullptr},  // braces
        UuidRow{"3f2504e0-4f89-41d3-9a0c-0305e82c330", nullptr},     // short
        UuidRow{"3f2504e0-4f89-41d3-9a0c-0305e82c33011", nullptr},   // long
        UuidRow{"3f2504e0-4f8941-d3-9a0c-0305e82c3301", nullptr},    // hyphen misplaced
        UuidRow{"3f2504e0-4f89-41d3-9a0c-0305e82c330g", nullptr},    // not hex
        UuidRow{"3f2504e0 4f89 41d3 9a0c 0305e82c3301", nullptr},    // spaces for hyphens
        UuidRow{"", nullptr}),
    [](const auto& row_info) { return "row" + std::to_string(row_info.index); });

// The high nibble of byte 6 must be 4 (version), and the top two bits of byte 8 must be 10
// (variant). Text position 14 is the first digit of the third group, so it reads '4'. Each of the
// 200 values parses back to itself and all are distinct.
TEST(Uuid, RandomIsVersionFourVariantOneAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = Uuid::random();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);
    const auto text = uuid.text();
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The predicate decides which bytes pass unescaped; here only lower-case letters. So '/', space,
// '%', 0xFF and the trailing NUL (kept by building the string with length 7) are escaped. Each of
// the malformed inputs, a lone '%', a short escape, non-hex digits and "%%41", decodes to nothing.
TEST(Percent, EncodesTheRefusedBytesInUpperCaseAndDecodesEitherCase) {
  const auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  EXPECT_EQ(percentEncode(std::string("a/b %\xff\0", 7), letters), "a%2Fb%20%25%FF%00");
  EXPECT_EQ(percentDecode("a%2fb%20%25%FF%00"), std::string("a/b %\xff\0", 7));
  EXPECT_EQ(percentDecode(""), "");
  for (const char* malformed : {"%", "a%2", "%zz", "%2g", "%%41"}) EXPECT_FALSE(percentDecode(malformed)) << malformed;
}

// A count of zero gives empty bytes, not nullopt. Two draws of 32 bytes are expected to differ.
TEST(SecureRandom, GivesExactlyTheCountAsked) {
  EXPECT_EQ(secureRandomBytes(0), Bytes{});
  const auto bytes = secureRandomBytes(32);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(secureRandomBytes(32), bytes);
}

}  // namespace
}  // namespace kv::platform
