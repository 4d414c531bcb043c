/*
 * Exercises PairingInvitation from creation through its field and expiry checks, its URL text form
 * and its JSON form. Creation must accept validities in (0, 120] seconds and produce a fresh
 * 43-character base64url token. validateFields enforces limits on host, port, token, key and
 * expiry, and validate runs that field check before comparing the clock with expires_at. fromURL
 * must accept only the exact invitation URL shape, and encodedURL output must parse back to the
 * same fields and the same text. Most cases are table rows fed to parameterized tests, each naming
 * the expected PairingError case or kPasses.
 */
#include "core/pairing_invitation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "platform/encoding.h"

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 32 bytes of 0x00..0x1F in base64url: the last character carries four data bits and two zeros.
const std::string kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// A 32-byte key in standard base64 that holds "+", "/" and "=", the characters a URL reader
// could misread.
const std::string kKey = "+/7+/f/8+/v/+v/5+/j/9//2/vX/9P/z//L/8f/w/+8=";
// Fixed clock; the sample expires 120 seconds after it, which the URL writes as 1700000120.0 Unix
// seconds.
const Date kNow = Date::fromUnix(1'700'000'000);

// Reference invitation that passes validateFields as it stands; the tables below alter one of its
// fields at a time.
PairingInvitation sample() { return {"192.168.1.20", 50123, kToken, kKey, kNow.adding(120)}; }

// Maps an action to the PairingError case it throws, or nullopt when it returns normally.
std::optional<PairingError::Case> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PairingError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// An expected error of nullopt means the call must not throw at all.
constexpr std::optional<PairingError::Case> kPasses = std::nullopt;
constexpr std::optional<PairingError::Case> kMalformed = PairingError::malformedInvitation;
constexpr std::optional<PairingError::Case> kExpired = PairingError::expiredInvitation;

// --- Creation -------------------------------------------------------------------------------

struct ValidityRow {
  const char* name;
  double validity;
  std::optional<PairingError::Case> error;
};

class InvitationCreation : public testing::TestWithParam<ValidityRow> {};

// Validity is the number of seconds from now to expiry. The ceiling of 120 is inclusive, so
// 120.000001 fails, and positive values as small as 0.001 pass. Zero, negatives, infinity and NaN
// are all reported as malformed rather than as a case of their own.
TEST_P(InvitationCreation, AcceptsValiditiesUpToTwoMinutes) {
  const auto& row = GetParam();
  EXPECT_EQ(errorOf([&] { PairingInvitation::create("10.0.0.2", 4000, kKey, kNow, row.validity); }), row.error);
}

const ValidityRow kValidityRows[] = {
    {"validity_120", 120, kPasses},
    {"validity_tiny", 0.001, kPasses},
    {"validity_120_000001", 120.000001, kMalformed},
    {"validity_0", 0, kMalformed},
    {"validity_minus_5", -5, kMalformed},
    {"validity_infinite", kInf, kMalformed},
    {"validity_nan", kNaN, kMalformed},
};
INSTANTIATE_TEST_SUITE_P(Rows, InvitationCreation, testing::ValuesIn(kValidityRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(InvitationCreation, FillsTheFieldsAndExpiresAfterTheValidity) {
  const auto invitation = PairingInvitation::create("10.0.0.2", 4000, kKey, kNow, 120);
  EXPECT_EQ(invitation.host, "10.0.0.2");
  EXPECT_EQ(invitation.port, 4000);
  EXPECT_EQ(invitation.host_public_key, kKey);
  EXPECT_EQ(invitation.expires_at, kNow.adding(120));
  // The expiry instant itself already counts as expired: 119.9 seconds in still validates, but
  // exactly 120 does not.
  EXPECT_NO_THROW(invitation.validate(kNow.adding(119.9)));
  EXPECT_EQ(errorOf([&] { invitation.validate(kNow.adding(120)); }), kExpired);
}

TEST(InvitationCreation, EveryTokenIsFreshCanonicalBase64UrlOf32Bytes) {
  std::set<std::string> seen;
  // Across 200 creations the tokens must all differ. Each must be 43 characters of the URL-safe
  // alphabet that decode to 32 bytes and encode back to the same text, so no token carries a stray
  // bit in its last character.
  for (int i = 0; i < 200; ++i) {
    const auto token = PairingInvitation::create("h", 1, kKey, kNow, 60).token;
    ASSERT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    const auto bytes = invitationTokenBytes(token);
    ASSERT_TRUE(bytes) << token;
    EXPECT_EQ(platform::base64UrlEncode(*bytes), token);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(InvitationCreation, BadFieldsFailAsMalformed) {
  // Each call breaks one input of create: an empty host, port 0, an empty key, or a NaN clock,
  // from which no finite expiry can follow.
  EXPECT_EQ(errorOf([] { PairingInvitation::create("", 4000, kKey, kNow, 120); }), kMalformed);
  EXPECT_EQ(errorOf([] { PairingInvitation::create("10.0.0.2", 0, kKey, kNow, 120); }), kMalformed);
  EXPECT_EQ(errorOf([] { PairingInvitation::create("10.0.0.2", 4000, "", kNow, 120); }), kMalformed);
  EXPECT_EQ(errorOf([] { PairingInvitation::create("10.0.0.2", 4000, kKey, Date{kNaN}, 120); }), kMalformed);
}

TEST(InvitationToken, DecodesOnlyToExactly32Bytes) {
  const auto bytes = invitationTokenBytes(kToken);
  ASSERT_TRUE(bytes);
  Bytes expected(32);
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*bytes, expected);
  // Forty-two characters hold only 252 bits, too few for 32 bytes. Adding 'B' as the 43rd restores
  // the length but sets its lowest bit, which lies past the 256th bit. The empty string decodes to
  // nothing.
  EXPECT_FALSE(invitationTokenBytes(kToken.substr(0, 42)));
  EXPECT_FALSE(invitationTokenBytes(kToken.substr(0, 42) + "B"));  // non-zero unused bits
  EXPECT_FALSE(invitationTokenBytes(""));
}

// --- Field check ----------------------------------------------------------------------------

struct FieldRow {
  const char* name;
  std::function<void(PairingInvitation&)> change;
  std::optional<PairingError::Case> error;
};

class InvitationFields : public testing::TestWithParam<FieldRow> {};

// Each row mutates the sample through change; validateFields takes no clock, so only the field
// rules decide the row's outcome.
TEST_P(InvitationFields, FollowTheRules) {
  PairingInvitation invitation = sample();
  GetParam().change(invitation);
  EXPECT_EQ(errorOf([&] { invitation.validateFields(); }), GetParam().error);
}

// Host rules these rows fix: up to 253 bytes is allowed, and so are UTF-8 letters beyond ASCII and
// an IPv6 literal with a zone. Refused are empty text, ill-formed UTF-8 and NUL. Also refused is
// every whitespace or invisible character tried: space, tab, line feed, carriage return, next
// line, no-break space, zero-width space, the right-to-left mark and the line separator. So are
// the URL delimiters '/', '?', '#' and '@'.
const FieldRow kFieldRows[] = {
    {"sample", [](auto&) {}, kPasses},
    {"host_253_bytes", [](auto& i) { i.host = std::string(253, 'a'); }, kPasses},
    {"host_254_bytes", [](auto& i) { i.host = std::string(254, 'a'); }, kMalformed},
    {"host_name_with_letters_beyond_ascii", [](auto& i) { i.host = "h\xC3\xB4te.local"; }, kPasses},
    {"host_ipv6_literal", [](auto& i) { i.host = "fe80::1%en0"; }, kPasses},
    {"host_empty", [](auto& i) { i.host = ""; }, kMalformed},
    {"host_with_space", [](auto& i) { i.host = "my mac"; }, kMalformed},
    {"host_with_tab", [](auto& i) { i.host = "my\tmac"; }, kMalformed},
    {"host_with_line_feed", [](auto& i) { i.host = "my\nmac"; }, kMalformed},
    {"host_with_carriage_return", [](auto& i) { i.host = "mac\r"; }, kMalformed},
    {"host_with_next_line", [](auto& i) { i.host = "mac\xC2\x85"; }, kMalformed},
    {"host_with_nul", [](auto& i) { i.host = std::string("mac\0x", 5); }, kMalformed},
    {"host_with_zero_width_space", [](auto& i) { i.host = "mac\xE2\x80\x8B"; }, kMalformed},
    {"host_with_right_to_left_mark", [](auto& i) { i.host = "\xE2\x80\x8Fmac"; }, kMalformed},
    {"host_with_no_break_space", [](auto& i) { i.host = "mac\xC2\xA0pro"; }, kMalformed},
    {"host_with_line_separator", [](auto& i) { i.host = "mac\xE2\x80\xA8"; }, kMalformed},
    {"host_with_ill_formed_utf8", [](auto& i) { i.host = "mac\xFF"; }, kMalformed},
    {"host_with_slash", [](auto& i) { i.host = "mac/x"; }, kMalformed},
    {"host_with_question_mark", [](auto& i) { i.host = "mac?x"; }, kMalformed},
    {"host_with_hash", [](auto& i) { i.host = "mac#x"; }, kMalformed},
    {"host_with_at", [](auto& i) { i.host = "user@mac"; }, kMalformed},
    {"port_0", [](auto& i) { i.port = 0; }, kMalformed},
    {"port_65535", [](auto& i) { i.port = 65535; }, kPasses},
    {"token_ending_in_A", [](auto& i) { i.token = kToken.substr(0, 42) + "A"; }, kPasses},
    {"token_ending_in_B", [](auto& i) { i.token = kToken.substr(0, 42) + "B"; }, kMalformed},
    {"token_ending_in_w", [](auto& i) { i.token = kToken.substr(0, 42) + "w"; }, kPasses},
    {"token_ending_in_underscore", [](auto& i) { i.token = kToken.substr(0, 42) + "_"; }, kMalformed},
    {"token_44_characters", [](auto& i) { i.token = kToken + "A"; }, kMalformed},
    {"token_42_characters", [](auto& i) { i.token = kToken.substr(0, 42); }, kMalformed},
    {"token_with_plus", [](auto& i) { i.token = "+" + kToken.substr(1); }, kMalformed},
    {"token_with_slash", [](auto& i) { i.token = "/" + kToken.substr(1); }, kMalformed},
    {"token_padded", [](auto& i) { i.token = kToken.substr(0, 42) + "="; }, kMalformed},
    {"token_with_non_ascii", [](auto& i) { i.token = kToken.substr(0, 41) + "\xC3\xA9"; }, kMalformed},
    {"key_4096_bytes", [](auto& i) { i.host_public_key = std::string(4096, 'k'); }, kPasses},
    {"key_4097_bytes", [](auto& i) { i.host_public_key = std::string(4097, 'k'); }, kMalformed},
    {"key_empty", [](auto& i) { i.host_public_key = ""; }, kMalformed},
    {"key_not_base64", [](auto& i) { i.host_public_key = "not base64 at all!"; }, kPasses},
    {"expiry_infinite", [](auto& i) { i.expires_at = Date{kInf}; }, kMalformed},
    {"expiry_nan", [](auto& i) { i.expires_at = Date{kNaN}; }, kMalformed},
};
// In the token rows, the 43rd character carries the last four bits of byte 31 and then two bits
// that must be zero. 'A' (value 0) and 'w' (value 48, binary 110000) pass, while 'B' (1) and '_'
// (63) set those bits and fail. The key rows pass any non-empty text up to 4096 bytes, even text
// that is not base64, and a non-finite expires_at is malformed.
INSTANTIATE_TEST_SUITE_P(Rows, InvitationFields, testing::ValuesIn(kFieldRows),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Expiry check ---------------------------------------------------------------------------

struct ExpiryRow {
  const char* name;
  PairingInvitation invitation;
  Date now;
  std::optional<PairingError::Case> error;
};

class InvitationExpiry : public testing::TestWithParam<ExpiryRow> {};

// validate checks fields before time, so an invitation that is both malformed and expired reports
// malformed. A now that is NaN or infinite of either sign is malformed as well, while 119 seconds
// in passes and 120 or more is expired.
TEST_P(InvitationExpiry, ChecksFieldsThenTime) {
  EXPECT_EQ(errorOf([&] { GetParam().invitation.validate(GetParam().now); }), GetParam().error);
}

// The sample made malformed by port 0, while keeping its expiry of kNow plus 120.
PairingInvitation withPort0() {
  auto i = sample();
  i.port = 0;
  return i;
}

const ExpiryRow kExpiryRows[] = {
    {"one_second_before_expiry", sample(), kNow.adding(119), kPasses},
    {"at_expiry", sample(), kNow.adding(120), kExpired},
    {"after_expiry", sample(), kNow.adding(500), kExpired},
    {"now_nan", sample(), Date{kNaN}, kMalformed},
    {"now_infinite", sample(), Date{kInf}, kMalformed},
    {"now_minus_infinite", sample(), Date{-kInf}, kMalformed},
    {"malformed_and_expired_is_malformed", withPort0(), kNow.adding(500), kMalformed},
};
INSTANTIATE_TEST_SUITE_P(Rows, InvitationExpiry, testing::ValuesIn(kExpiryRows),
                         [](const auto& row) { return std::string(row.param.name); });

// --- URL form -------------------------------------------------------------------------------

TEST(InvitationUrl, WritesTheFiveItemsInOrder) {
  // Items come out in the fixed order host, port, token, host_public_key, expires_at. In the key,
  // '+' becomes %2B and '=' becomes %3D, but '/' stays raw, and the expiry is given in Unix
  // seconds.
  EXPECT_EQ(sample().encodedURL(),
            "kestrelvane://pair?host=192.168.1.20&port=50123&token=" + kToken +
                "&host_public_key=%2B/7%2B/f/8%2B/v/%2Bv/5%2B/j/9//2/vX/9P/z//L/8f/w/%2B8%3D"
                "&expires_at=1700000120.0");
}

TEST(InvitationUrl, WritesTheExpiryAsShortestPlainDecimal) {
  // The expected text is the shortest decimal that reads back to the value, and it always has a
  // fractional part: 1700000000 gains '.0', and 1e20 is spelled out in full rather than in
  // exponent form.
  const std::pair<double, const char*> rows[] = {
      {1700000000.0, "1700000000.0"},
      {1700000000.25, "1700000000.25"},
      {1700000000.123, "1700000000.123"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-12.5, "-12.5"},
      {1e20, "100000000000000000000.0"},
  };
  for (const auto& [unix_seconds, text] : rows) {
    auto invitation = sample();
    invitation.expires_at = Date::fromUnix(unix_seconds);
    // Date keeps seconds since 2001, so the written value is that instant seen from 1970.
    const std::string url = invitation.encodedURL();
    // The expiry is the last item, so its text begins after the last '='; the key's own '=' is
    // written as %3D and cannot be matched here.
    const std::string written = url.substr(url.rfind('=') + 1);
    // Reading the written text back must give exactly the instant the invitation holds, whatever
    // rounding the storage introduced.
    EXPECT_EQ(std::strtod(written.c_str(), nullptr), invitation.expires_at.unixSeconds()) << written;
    // The exact spelling is checked only when the stored instant still equals the table value;
    // when the trip through the 2001 reference changes it, only the read-back check above applies.
    if (invitation.expires_at.unixSeconds() == unix_seconds) {
      EXPECT_EQ(written, text);
    }
  }
}

TEST(InvitationUrl, CreatedInvitationSurvivesTheRoundTrip) {
  // Fifty created invitations, with non-ASCII hosts and clocks at 0.37-second steps, must survive
  // encode, parse and re-encode. Their fields must match, each must still be valid at kNow, and
  // the second URL must equal the first.
  for (int i = 0; i < 50; ++i) {
    const auto created = PairingInvitation::create("h\xC3\xB4te-" + std::to_string(i) + ".local", 443, kKey,
                                                   kNow.adding(i * 0.37), 120);
    const auto url = created.encodedURL();
    const auto parsed = PairingInvitation::fromURL(url);
    EXPECT_EQ(parsed.host, created.host);
    EXPECT_EQ(parsed.port, created.port);
    EXPECT_EQ(parsed.token, created.token);
    EXPECT_EQ(parsed.host_public_key, created.host_public_key);
    // The URL carries Unix seconds, while since_reference counts from 2001, so the comparison
    // allows one microsecond for the rounding of that shift.
    EXPECT_NEAR(parsed.expires_at.since_reference, created.expires_at.since_reference, 1e-6) << url;
    EXPECT_NO_THROW(parsed.validate(kNow));
    EXPECT_EQ(parsed.encodedURL(), url);
  }
}

// The sample's URL with one item replaced, removed (nullopt value) or added.
std::string sampleUrlWith(const std::string& items) { return "kestrelvane://pair?" + items; }
const std::string kHostItem = "host=192.168.1.20";
const std::string kPortItem = "port=50123";
const std::string kTokenItem = "token=" + kToken;
const std::string kKeyItem = "host_public_key=%2B/7%2B/f/8%2B/v/%2Bv/5%2B/j/9//2/vX/9P/z//L/8f/w/%2B8%3D";
const std::string kExpiryItem = "expires_at=1700000120.0";
// The five items as encodedURL writes them for the sample; the rows below reorder, replace or
// extend them.
const std::string kItems = kHostItem + "&" + kPortItem + "&" + kTokenItem + "&" + kKeyItem + "&" + kExpiryItem;

// Swaps the first occurrence of one item for other text: for example, replaced(kPortItem,
// "port=0") yields the sample URL with port=0 in place of port=50123.
std::string replaced(const std::string& old_item, const std::string& new_item) {
  std::string items = kItems;
  items.replace(items.find(old_item), old_item.size(), new_item);
  return sampleUrlWith(items);
}

// A URL of exactly `size` bytes: the key item padded with percent-encoded and plain characters.
std::string urlOfSize(std::size_t size) {
  // The head comes to 138 bytes. For a size of 8192, the loop stops at its cap of 2000 '%2B'
  // triplets, which is 6000 bytes and ends at byte 6138, and 2054 'k's fill the rest. The key then
  // decodes to 4054 bytes, within the 4096-byte key limit, so the 8193-byte row differs from the
  // passing one by a single extra 'k'.
  const std::string head = "kestrelvane://pair?" + kHostItem + "&" + kPortItem + "&" + kTokenItem +
                           "&" + kExpiryItem + "&host_public_key=";
  std::string key;
  while (head.size() + key.size() + 3 <= size && key.size() < 3 * 2000) key += "%2B";
  key += std::string(size - head.size() - key.size(), 'k');
  return head + key;
}

struct ParseRow {
  const char* name;
  std::string url;
  std::optional<PairingError::Case> error;
};

class InvitationUrlParser : public testing::TestWithParam<ParseRow> {};

// fromURL is expected to parse without checking the clock; the URL is printed alongside any
// failure.
TEST_P(InvitationUrlParser, AcceptsOnlyInvitationUrls) {
  EXPECT_EQ(errorOf([&] { PairingInvitation::fromURL(GetParam().url); }), GetParam().error) << GetParam().url;
}

// Accepted variants include items in any order and a port with a '+' sign or leading zeros. So are
// an expiry in integer or exponent form or already past, a key with raw '+', '/' and '=', and
// percent-encoded host bytes. Refused is anything but the lower-case scheme with host 'pair' and
// no path, port, user or fragment. Missing, repeated, extra or unknown items and a trailing '&'
// also fail, as do raw spaces, raw non-ASCII and bad percent escapes.
const ParseRow kParseRows[] = {
    {"written_form", sampleUrlWith(kItems), kPasses},
    {"items_in_another_order",
     sampleUrlWith(kExpiryItem + "&" + kKeyItem + "&" + kTokenItem + "&" + kHostItem + "&" + kPortItem), kPasses},
    {"port_plus_0443", replaced(kPortItem, "port=+0443"), kPasses},
    {"port_leading_zeros", replaced(kPortItem, "port=00065535"), kPasses},
    {"already_expired", replaced(kExpiryItem, "expires_at=1.0"), kPasses},
    {"expiry_in_exponent_form", replaced(kExpiryItem, "expires_at=1.7e9"), kPasses},
    {"expiry_integer", replaced(kExpiryItem, "expires_at=1700000120"), kPasses},
    {"key_with_literal_plus_slash_equals", replaced(kKeyItem, "host_public_key=" + kKey), kPasses},
    {"host_percent_encoded", replaced(kHostItem, "host=%31%39%32.168.1.20"), kPasses},
    {"exactly_8192_bytes", urlOfSize(8192), kPasses},
    {"8193_bytes", urlOfSize(8193), kMalformed},
    {"slash_after_pair", "kestrelvane://pair/?" + kItems, kMalformed},
    {"path_after_pair", "kestrelvane://pair/x?" + kItems, kMalformed},
    {"fragment", sampleUrlWith(kItems) + "#frag", kMalformed},
    {"empty_fragment", sampleUrlWith(kItems) + "#", kMalformed},
    {"port_after_pair", "kestrelvane://pair:443?" + kItems, kMalformed},
    {"empty_port_after_pair", "kestrelvane://pair:?" + kItems, kMalformed},
    {"user_before_pair", "kestrelvane://me@pair?" + kItems, kMalformed},
    {"user_and_password_before_pair", "kestrelvane://me:pw@pair?" + kItems, kMalformed},
    {"sixth_item", sampleUrlWith(kItems + "&extra=1"), kMalformed},
    {"trailing_ampersand", sampleUrlWith(kItems + "&"), kMalformed},
    {"host_twice", sampleUrlWith(kItems + "&host=10.0.0.1"), kMalformed},
    {"host_twice_in_five_items", replaced(kPortItem, "host=10.0.0.1"), kMalformed},
    {"item_without_equals", replaced(kPortItem, "port"), kMalformed},
    {"unknown_name", replaced(kPortItem, "Port=50123"), kMalformed},
    {"four_items", sampleUrlWith(kHostItem + "&" + kPortItem + "&" + kTokenItem + "&" + kKeyItem), kMalformed},
    {"no_query", "kestrelvane://pair", kMalformed},
    {"empty_query", "kestrelvane://pair?", kMalformed},
    {"port_70000", replaced(kPortItem, "port=70000"), kMalformed},
    {"port_minus_1", replaced(kPortItem, "port=-1"), kMalformed},
    {"port_0", replaced(kPortItem, "port=0"), kMalformed},
    {"port_minus_0", replaced(kPortItem, "port=-0"), kMalformed},
    {"port_empty", replaced(kPortItem, "port="), kMalformed},
    {"port_plus_only", replaced(kPortItem, "port=%2B"), kMalformed},
    {"port_hex", replaced(kPortItem, "port=0x50"), kMalformed},
    {"port_with_space", replaced(kPortItem, "port=%2080"), kMalformed},
    {"port_huge", replaced(kPortItem, "port=99999999999999999999999"), kMalformed},
    {"expiry_nan", replaced(kExpiryItem, "expires_at=nan"), kMalformed},
    {"expiry_inf", replaced(kExpiryItem, "expires_at=inf"), kMalformed},
    {"expiry_overflowing", replaced(kExpiryItem, "expires_at=1e400"), kMalformed},
    {"expiry_leading_space", replaced(kExpiryItem, "expires_at=%201.0"), kMalformed},
    {"expiry_trailing_space", replaced(kExpiryItem, "expires_at=1.0%20"), kMalformed},
    {"expiry_decimal_comma", replaced(kExpiryItem, "expires_at=1,5"), kMalformed},
    {"expiry_empty", replaced(kExpiryItem, "expires_at="), kMalformed},
    {"expiry_with_nul", replaced(kExpiryItem, "expires_at=1.0%00"), kMalformed},
    {"host_empty", replaced(kHostItem, "host="), kMalformed},
    {"host_with_encoded_space", replaced(kHostItem, "host=my%20mac"), kMalformed},
    {"host_with_encoded_slash", replaced(kHostItem, "host=a%2Fb"), kMalformed},
    {"token_ending_in_B", replaced(kTokenItem, "token=" + kToken.substr(0, 42) + "B"), kMalformed},
    {"key_empty", replaced(kKeyItem, "host_public_key="), kMalformed},
    {"scheme_upper_case", "KESTRELVANE://pair?" + kItems, kMalformed},
    {"other_scheme", "https://pair?" + kItems, kMalformed},
    {"host_upper_case", "kestrelvane://PAIR?" + kItems, kMalformed},
    {"other_host", "kestrelvane://pairing?" + kItems, kMalformed},
    {"no_authority", "kestrelvane:pair?" + kItems, kMalformed},
    {"no_scheme", "//pair?" + kItems, kMalformed},
    {"raw_space", replaced(kHostItem, "host=my mac"), kMalformed},
    {"bad_percent_sequence", replaced(kHostItem, "host=%zz"), kMalformed},
    {"truncated_percent_sequence", sampleUrlWith(kItems + "%2"), kMalformed},
    {"decoded_ill_formed_utf8", replaced(kHostItem, "host=%C3%28"), kMalformed},
    {"raw_non_ascii", replaced(kHostItem, "host=h\xC3\xB4te"), kMalformed},
    {"empty_text", "", kMalformed},
};
// The port must be decimal in 1..65535 after an optional '+', so -0, 0x50, a lone '+' and an
// encoded space fail. The expiry must be a finite number with no spaces, comma or NUL, so nan, inf
// and 1e400 fail. Decoded values then meet the field rules, so an encoded space or slash in the
// host, ill-formed UTF-8 after decoding, a bad token ending and an empty key fail.
INSTANTIATE_TEST_SUITE_P(Rows, InvitationUrlParser, testing::ValuesIn(kParseRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(InvitationUrlParser, ReadsTheValuesItCarries) {
  // Port "+0443" reads as 443, and the percent-encoded key decodes back to the original base64
  // text with its '+', '/' and '='.
  const auto parsed = PairingInvitation::fromURL(replaced(kPortItem, "port=+0443"));
  EXPECT_EQ(parsed.host, "192.168.1.20");
  EXPECT_EQ(parsed.port, 443);
  EXPECT_EQ(parsed.token, kToken);
  EXPECT_EQ(parsed.host_public_key, kKey);
  EXPECT_EQ(parsed.expires_at.unixSeconds(), 1700000120.0);

  // "+" is never a space, whether written plainly or percent-encoded.
  EXPECT_EQ(PairingInvitation::fromURL(replaced(kKeyItem, "host_public_key=" + kKey)).host_public_key, kKey);
  // Percent-encoded non-ASCII host names decode to UTF-8.
  EXPECT_EQ(PairingInvitation::fromURL(replaced(kHostItem, "host=h%C3%B4te.local")).host, "h\xC3\xB4te.local");
}

TEST(InvitationUrlParser, AcceptsAnExpiredInvitationThatValidateThenRefuses) {
  // An expiry of one second after 1970 parses without complaint; only validate, given a clock,
  // reports it as expired.
  const auto parsed = PairingInvitation::fromURL(replaced(kExpiryItem, "expires_at=1.0"));
  EXPECT_EQ(errorOf([&] { parsed.validate(kNow); }), kExpired);
}

// --- JSON form and error values -------------------------------------------------------------

TEST(InvitationJson, WritesSortedKeysWithTheSharedDateConvention) {
  // Date{...} sets since_reference directly, and the JSON form writes that raw number, unlike the
  // URL's Unix seconds. Keys come out sorted and '/' is escaped as '\/', yet decoding still gives
  // back an equal invitation.
  PairingInvitation invitation = sample();
  invitation.expires_at = Date{722'000'000.5};
  const auto text = encodeWire(invitation);
  EXPECT_EQ(text, R"({"expires_at":722000000.5,"host":"192.168.1.20",)"
                  R"("host_public_key":"+\/7+\/f\/8+\/v\/+v\/5+\/j\/9\/\/2\/vX\/9P\/z\/\/L\/8f\/w\/+8=",)"
                  R"("port":50123,"token":")" + kToken + R"("})");
  EXPECT_EQ(decodeWire<PairingInvitation>(text), invitation);
}

TEST(InvitationJson, FailsOnMissingKeysAndOutOfRangePorts) {
  const Json full = sample().toJson();
  // Removing any one of the five keys must throw JsonError, and a port of 65536 or -1 fails as a
  // JsonError at decode rather than as a PairingError.
  for (const char* key : {"host", "port", "token", "host_public_key", "expires_at"}) {
    Json j = full;
    j.erase(key);
    EXPECT_THROW(PairingInvitation::fromJson(j), JsonError) << key;
  }
  Json j = full;
  j["port"] = 65536;
  EXPECT_THROW(PairingInvitation::fromJson(j), JsonError);
  j["port"] = -1;
  EXPECT_THROW(PairingInvitation::fromJson(j), JsonError);
}

TEST(InvitationEquality, ComparesAllFields) {
  // Changing any single field must break equality, so operator== has to compare all five fields.
  const std::function<void(PairingInvitation&)> changes[] = {
      [](auto& i) { i.host += "x"; },
      [](auto& i) { i.port += 1; },
      [](auto& i) { i.token[0] = 'B'; },
      [](auto& i) { i.host_public_key += "x"; },
      [](auto& i) { i.expires_at = i.expires_at.adding(1); },
  };
  for (const auto& change : changes) {
    auto changed = sample();
    change(changed);
    EXPECT_NE(changed, sample());
  }
  EXPECT_EQ(sample(), sample());
}

TEST(PairingErrorValue, ComparesAndHashesByCase) {
  // PairingError values compare by their case, and equal cases hash alike, which lets them serve
  // as keys in hashed containers.
  const PairingError a(PairingError::expiredInvitation);
  EXPECT_EQ(a, PairingError(PairingError::expiredInvitation));
  EXPECT_NE(a, PairingError(PairingError::malformedInvitation));
  EXPECT_EQ(std::hash<PairingError>()(a), std::hash<PairingError>()(PairingError(PairingError::expiredInvitation)));
}

}  // namespace
}  // namespace kv::core
