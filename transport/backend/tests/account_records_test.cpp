/*
 * Checks how the account records are read from and written to JSON: users, devices with their
 * optional network report, the stored session, presence packets, the network packet and the
 * email-code refusal. Table cases run as parameterised suites whose rows are named through
 * testName. One rule shows across the tables: a malformed required field fails the whole decode,
 * while a malformed optional report is dropped. Every refusal row decodes, and an unreadable body
 * falls back to the code "unavailable" with no numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "transport/backend/account_device.h"
#include "transport/backend/account_user.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/json_fields.h"
#include "transport/backend/presence_packet.h"
#include "transport/backend/quenda_session.h"

namespace kv::backend {
namespace {

using core::Json;

// Test parameter names may hold only letters, digits and underscores, so every other character
// becomes '_': "plain mac" gives "plain_mac". The cast to unsigned char keeps std::isalnum defined
// for bytes above 127.
std::string testName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// A complete report that NetworkReport::fromJson accepts, shared by the tests that need a device
// with a report.
const char* kWifiReport = R"({"interface":"wifi","udp_reachable":true,"has_public_ipv6":false,"ipv4_mapping":"varies"})";

TEST(AccountUser, OnlyUidReadsWithoutOptionalsAndWritesOnlyUid) {
  // Reading an object that has only uid leaves email and display name absent. Writing leaves them
  // out of the object entirely rather than writing them as null.
  const auto user = AccountUser::fromJson(core::parseJson(R"({"uid":"u1"})"));
  EXPECT_EQ(user, (AccountUser{"u1", std::nullopt, std::nullopt}));
  EXPECT_EQ(user.toJson(), core::parseJson(R"({"uid":"u1"})"));
}

TEST(AccountUser, NullOptionalsReadAsAbsentAndAllFieldsRoundTrip) {
  EXPECT_EQ(AccountUser::fromJson(core::parseJson(R"({"uid":"u","email":null,"display_name":null})")),
            (AccountUser{"u", std::nullopt, std::nullopt}));
  const AccountUser full{"u2", "a@b.c", "Ann"};
  EXPECT_EQ(AccountUser::fromJson(full.toJson()), full);
  // A user without uid throws JsonError, since uid is the one required member.
  EXPECT_THROW(AccountUser::fromJson(core::parseJson(R"({"email":"a@b.c"})")), core::JsonError);
}

struct DeviceCase {
  const char* name;
  const char* json;
  // When false, the row expects fromJson to throw JsonError, and has_network is not checked.
  bool decodes;
  bool has_network;
};

class AccountDeviceDecoding : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AccountDeviceDecoding, FollowsTheLenientNetworkRule) {
  const auto& c = GetParam();
  if (!c.decodes) {
    EXPECT_THROW(AccountDevice::fromJson(core::parseJson(c.json)), core::JsonError);
    return;
  }
  const auto device = AccountDevice::fromJson(core::parseJson(c.json));
  EXPECT_EQ(device.network.has_value(), c.has_network);
}

// The rows show that the network member is lenient while the other members are strict. A partial
// report, a string or null reads as no report. An unknown kind, a kind in another case, or a
// missing or non-text id or name fails.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountDeviceDecoding,
    ::testing::Values(
        DeviceCase{"plain mac", R"({"id":"d","name":"N","kind":"mac"})", true, false},
        DeviceCase{"ios with report",
                   R"({"id":"d","name":"N","kind":"ios","network":{"interface":"wifi","udp_reachable":true,"has_public_ipv6":false,"ipv4_mapping":"varies"}})",
                   true, true},
        DeviceCase{"report that is not a report", R"({"id":"d","name":"N","kind":"mac","network":{"interface":"wifi"}})",
                   true, false},
        DeviceCase{"report that is a string", R"({"id":"d","name":"N","kind":"mac","network":"wifi"})", true, false},
        DeviceCase{"null report", R"({"id":"d","name":"N","kind":"mac","network":null})", true, false},
        DeviceCase{"unknown kind", R"({"id":"d","name":"N","kind":"android"})", false, false},
        DeviceCase{"kind in upper case", R"({"id":"d","name":"N","kind":"Mac"})", false, false},
        DeviceCase{"missing id", R"({"name":"N","kind":"mac"})", false, false},
        DeviceCase{"missing name", R"({"id":"d","kind":"mac"})", false, false},
        DeviceCase{"id not a string", R"({"id":7,"name":"N","kind":"mac"})", false, false}),
    [](const auto& row) { return testName(row.param.name); });

TEST(AccountDevice, EqualityAndHashCoverAllFourFields) {
  const AccountDevice a{"d", "N", AccountDevice::Kind::mac, std::nullopt};
  AccountDevice with_report = a;
  with_report.network = signalling::NetworkReport::fromJson(core::parseJson(kWifiReport));
  AccountDevice other_kind = a;
  other_kind.kind = AccountDevice::Kind::ios;

  EXPECT_NE(a, with_report);
  EXPECT_NE(a, other_kind);
  // The set holds three: the repeated a collapses, while a report alone or a kind alone keeps two
  // devices apart in both equality and hash.
  std::unordered_set<AccountDevice> set{a, with_report, other_kind, a};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(AccountDevice::fromJson(with_report.toJson()), with_report);
  // A device without a report writes no network member.
  EXPECT_EQ(a.toJson(), core::parseJson(R"({"id":"d","name":"N","kind":"mac"})"));
}

TEST(QuendaSession, RoundTripsAndNeedsBothKeys) {
  const QuendaSession session{AccountUser{"u", "a@b.c", std::nullopt}, "refresh-1"};
  // encoded() gives bytes, or nothing when the session cannot be written.
  const auto stored = session.encoded();
  ASSERT_TRUE(stored);
  // The stored form nests the user under "user" beside "refresh_token", and the absent display
  // name is left out.
  EXPECT_EQ(core::parseJson(textOf(*stored)), core::parseJson(R"({"user":{"uid":"u","email":"a@b.c"},"refresh_token":"refresh-1"})"));
  EXPECT_EQ(QuendaSession::decode(*stored), session);

  // decode gives nothing for a missing user, a missing refresh token, a user without uid, text
  // that is not JSON, and empty input.
  for (const char* bad : {R"({"user":{"uid":"u"}})", R"({"refresh_token":"r"})", R"({"user":{},"refresh_token":"r"})",
                          "not json", ""}) {
    EXPECT_FALSE(QuendaSession::decode(bytesOf(bad))) << bad;
  }
}

TEST(QuendaSession, TextThatIsNotUtf8CannotBeEncoded) {
  // A display name made of bytes that are not UTF-8 makes encoded() give nothing instead of
  // writing them.
  const QuendaSession session{AccountUser{"u", std::nullopt, std::string("\xff\xfe")}, "r"};
  EXPECT_FALSE(session.encoded());
}

struct PacketCase {
  const char* name;
  const char* text;
  bool decodes;
};

class PresencePacketDecoding : public ::testing::TestWithParam<PacketCase> {};

// A row passes when the presence of a decoded packet matches decodes; the bare "pong" and a JSON
// array both fail to decode.
TEST_P(PresencePacketDecoding, RefusesAnyMalformedField) {
  EXPECT_EQ(PresencePacket::decode(GetParam().text).has_value(), GetParam().decodes);
}

// Only kind is required. Inside a devices list the device rules hold: an unknown kind or a missing
// id fails the whole packet, while a report that is a number is dropped and the packet still
// decodes.
INSTANTIATE_TEST_SUITE_P(
    Table, PresencePacketDecoding,
    ::testing::Values(
        PacketCase{"kind only", R"({"kind":"devices"})", true},
        PacketCase{"all fields", R"({"kind":"invitation","from":{"id":"a","name":"A","kind":"ios"},"to":"b","url":"kestrelvane://pair"})", true},
        PacketCase{"devices list", R"({"kind":"devices","devices":[{"id":"a","name":"A","kind":"ios"}]})", true},
        PacketCase{"device with unknown kind in list", R"({"kind":"devices","devices":[{"id":"a","name":"A","kind":"tv"}]})", false},
        PacketCase{"device without id in list", R"({"kind":"devices","devices":[{"name":"A","kind":"mac"}]})", false},
        PacketCase{"device with bad report in list", R"({"kind":"devices","devices":[{"id":"a","name":"A","kind":"mac","network":7}]})", true},
        PacketCase{"from malformed", R"({"kind":"connect","from":{"id":"a"}})", false},
        PacketCase{"to not a string", R"({"kind":"unavailable","to":5})", false},
        PacketCase{"devices not an array", R"({"kind":"devices","devices":{}})", false},
        PacketCase{"no kind", R"({"devices":[]})", false},
        PacketCase{"bare pong", "pong", false},
        PacketCase{"array", "[]", false}),
    [](const auto& row) { return testName(row.param.name); });

TEST(PresencePacket, KindOnlyLeavesEveryOptionalAbsent) {
  const auto packet = PresencePacket::decode(R"({"kind":"devices"})");
  ASSERT_TRUE(packet);
  // The four optionals follow kind in declaration order, and all are absent here.
  EXPECT_EQ(*packet, (PresencePacket{"devices", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(NetworkPacket, CarriesKindAndReport) {
  const auto report = signalling::NetworkReport::fromJson(core::parseJson(kWifiReport));
  // The packet writes its kind, with the report under "report".
  EXPECT_EQ((NetworkPacket{"network", report}.toJson()),
            (Json{{"kind", "network"}, {"report", core::parseJson(kWifiReport)}}));
}

struct RefusalCase {
  const char* body;
  std::string code;
  // Expected values; absent means the member was missing or was not a whole number in the int64
  // range.
  std::optional<std::int64_t> retry_after;
  std::optional<std::int64_t> attempts_left;
};

class EmailCodeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EmailCodeRefusal, ReadsTheBodyLeniently) {
  const auto& c = GetParam();
  // objectFromBody turns the raw body into an object before the refusal is read.
  const auto error = EmailCodeError::fromBody(objectFromBody(c.body));
  EXPECT_EQ(error.code(), c.code);
  EXPECT_EQ(error.retry_after(), c.retry_after);
  EXPECT_EQ(error.attempts_left(), c.attempts_left);
}

// retry_after counts only as an integer in range. Given as text, as a fraction, or beyond the
// int64 range, it reads as absent while the code is kept. An error that is missing or not text
// gives "unavailable", as do an empty body, HTML and a JSON array.
INSTANTIATE_TEST_SUITE_P(
    Table, EmailCodeRefusal,
    ::testing::Values(RefusalCase{R"({"error":"slow_down","retry_after":30})", "slow_down", 30, std::nullopt},
                      RefusalCase{R"({"retry_after":30})", "unavailable", 30, std::nullopt},
                      RefusalCase{R"({"error":"slow_down","retry_after":"30"})", "slow_down", std::nullopt, std::nullopt},
                      RefusalCase{R"({"error":"slow_down","retry_after":30.5})", "slow_down", std::nullopt, std::nullopt},
                      RefusalCase{R"({"error":"wrong_code","attempts_left":2})", "wrong_code", std::nullopt, 2},
                      RefusalCase{R"({"error":42})", "unavailable", std::nullopt, std::nullopt},
                      RefusalCase{R"({"error":"x","retry_after":18446744073709551615})", "x", std::nullopt, std::nullopt},
                      RefusalCase{"", "unavailable", std::nullopt, std::nullopt},
                      RefusalCase{"<html>busy</html>", "unavailable", std::nullopt, std::nullopt},
                      RefusalCase{R"(["error"])", "unavailable", std::nullopt, std::nullopt}));

}  // namespace
}  // namespace kv::backend
