#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_timestamp.h"
#include "quenda/core/qnd_user_agent.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::TestHost;

const QNDQuendaUserAgent::Components kEnvironment = {
    {"apple-platform", "macos"}, {"apple-sdk", "23A339"},     {"appstore", "false"},   {"deploy", "swiftpm"},
    {"device", "MacBookPro18,1"}, {"os-version", "15.0"},     {"xcode", "15A240d"}};

TEST(QNDQuendaUserAgent, NamesLibrariesAndEnvironmentSortedAndJoined) {
  QNDQuendaUserAgent agent(kEnvironment);
  agent.setValue("13.1.1", "qnd-ios");
  agent.setValue("13.1.1", "quenda-crashnest");
  EXPECT_EQ(agent.quendaUserAgent(),
            "apple-platform/macos apple-sdk/23A339 appstore/false deploy/swiftpm device/MacBookPro18,1 "
            "os-version/15.0 qnd-ios/13.1.1 quenda-crashnest/13.1.1 xcode/15A240d");
}

TEST(QNDQuendaUserAgent, ALibraryRegisteredAfterAReadAppearsInTheNextRead) {
  TestHost host;
  QNDApp::resetUserAgentForTesting(kEnvironment);
  const std::string before = QNDApp::quendaUserAgent();
  EXPECT_NE(before.find("qnd-ios/13.1.1"), std::string::npos);
  QNDApp::registerLibrary("qnd-fun", "2.0.1");
  EXPECT_NE(QNDApp::quendaUserAgent().find(" qnd-fun/2.0.1 "), std::string::npos);
}

TEST(QNDQuendaUserAgent, LibraryNamesWithOtherCharactersAreRefused) {
  TestHost host;
  QNDApp::resetUserAgentForTesting(kEnvironment);
  const std::string before = QNDApp::quendaUserAgent();
  QNDApp::registerLibrary("bad name", "1.0");
  QNDApp::registerLibrary("lib", "1.0/2");
  EXPECT_EQ(QNDApp::quendaUserAgent(), before);
  EXPECT_TRUE(host.log().contains("[QuendaCore][I-COR000027] The library name (bad name) or version number (1.0)"));
}

TEST(QNDQuendaUserAgent, AnEnvironmentPieceReplacesALibraryOfTheSameName) {
  QNDQuendaUserAgent agent(kEnvironment);
  agent.setValue("other", "device");
  EXPECT_NE(agent.quendaUserAgent().find("device/MacBookPro18,1"), std::string::npos);
  agent.reset();
  EXPECT_EQ(agent.quendaUserAgent().find("qnd-ios"), std::string::npos);
}

TEST(QNDQuendaUserAgent, TheMachinesEnvironmentHasItsFixedPieces) {
  TestHost host;
  const auto environment = QNDQuendaUserAgent::environmentComponentsNow();
  EXPECT_EQ(environment.at("apple-platform"), "macos");
  EXPECT_EQ(environment.at("deploy"), "swiftpm");
  EXPECT_EQ(environment.at("appstore"), "false");
  EXPECT_FALSE(environment.at("os-version").empty());
  EXPECT_FALSE(environment.count("apple-sdk"));  // the host named no SDK build
}

TEST(QNDVersion, LibraryVersionIDHasTwoDigitsAPart) { EXPECT_EQ(QNDLibraryVersionID(), "130101000"); }

TEST(QNDTimestamp, ADateBefore1970BorrowsASecond) {
  const auto timestamp = QNDTimestamp::timestampWithDate(Date::fromUnix(-1.5));
  EXPECT_EQ(timestamp.seconds(), -2);
  EXPECT_EQ(timestamp.nanoseconds(), 500000000);
  EXPECT_DOUBLE_EQ(timestamp.dateValue().unixSeconds(), -1.5);
}

struct RangeRow {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  const char* message;  // empty: accepted
};

class TimestampRanges : public ::testing::TestWithParam<RangeRow> {};

TEST_P(TimestampRanges, AreCheckedNanosecondsFirst) {
  const auto& row = GetParam();
  if (!*row.message) {
    EXPECT_NO_THROW((void)QNDTimestamp(row.seconds, row.nanoseconds));
    return;
  }
  try {
    (void)QNDTimestamp(row.seconds, row.nanoseconds);
    ADD_FAILURE() << "accepted";
  } catch (const QNDException& e) {
    EXPECT_EQ(e.name(), "Invalid timestamp");
    EXPECT_EQ(e.reason(), row.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimestampRanges,
    ::testing::Values(RangeRow{253402300800, 0, "Timestamp seconds out of range: 253402300800"},
                      RangeRow{0, -1, "Timestamp nanoseconds out of range: -1"},
                      RangeRow{253402300800, -1, "Timestamp nanoseconds out of range: -1"},
                      RangeRow{-62135596801, 0, "Timestamp seconds out of range: -62135596801"},
                      RangeRow{253402300799, 999999999, ""}, RangeRow{-62135596800, 0, ""}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(QNDTimestamp, ISO8601StringHasNineFractionDigits) {
  EXPECT_EQ(QNDTimestamp(0, 5).ISO8601String(), "1970-01-01T00:00:00.000000005Z");
  EXPECT_EQ(QNDTimestamp(-1, 0).ISO8601String(), "1969-12-31T23:59:59.000000000Z");
  EXPECT_EQ(QNDTimestamp(QNDTimestamp::kMaxSeconds, 0).ISO8601String(), "9999-12-31T23:59:59.000000000Z");
}

TEST(QNDTimestamp, ComparesBySecondsThenNanoseconds) {
  EXPECT_LT(QNDTimestamp(1, 999), QNDTimestamp(2, 0));
  EXPECT_LT(QNDTimestamp(1, 1), QNDTimestamp(1, 2));
  EXPECT_EQ(QNDTimestamp(3, 4), QNDTimestamp(3, 4));
  EXPECT_EQ(QNDTimestamp(3, 4).hash(), QNDTimestamp(3, 4).hash());
  EXPECT_EQ(QNDTimestamp(3, 4).description(), "<QNDTimestamp: seconds=3 nanoseconds=4>");
}

TEST(QNDTimestamp, ADateOutOfRangeIsReportedInWholeSeconds) {
  struct Row {
    double unix_seconds;
    const char* message;
  };
  for (const Row& row : {Row{1099511627776.5, "Timestamp seconds out of range: 1099511627776"},
                         Row{-1099511627776.5, "Timestamp seconds out of range: -1099511627777"},
                         Row{253402300801.0, "Timestamp seconds out of range: 253402300801"}}) {
    try {
      (void)QNDTimestamp::timestampWithDate(Date::fromUnix(row.unix_seconds));
      ADD_FAILURE() << "accepted " << row.unix_seconds;
    } catch (const QNDException& e) {
      EXPECT_EQ(e.name(), "Invalid timestamp");
      EXPECT_EQ(e.reason(), row.message);
    }
  }
}

TEST(QNDTimestamp, ADateThatIsNoNumberIsRefusedRatherThanConverted) {
  EXPECT_THROW(QNDTimestamp::timestampWithDate(Date{std::nan("")}), QNDException);
  EXPECT_THROW(QNDTimestamp::timestampWithDate(Date{1e300}), QNDException);
}

}  // namespace
}  // namespace kv::quenda
