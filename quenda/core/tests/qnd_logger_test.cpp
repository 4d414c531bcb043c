#include "quenda/core/qnd_logger.h"

#include <string>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

using testing::TestHost;

struct LevelRow {
  int level;
  bool written;
};

class DefaultLevel : public ::testing::TestWithParam<LevelRow> {};

TEST_P(DefaultLevel, WritesWarningsAndNoticesButNotInfoOrDebug) {
  TestHost host;
  QNDLog(GetParam().level, "[QuendaCore]", "I-COR000900", "message at {}", GetParam().level);
  EXPECT_EQ(host.log().contains("message at " + std::to_string(GetParam().level)), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultLevel,
                         ::testing::Values(LevelRow{3, true}, LevelRow{4, true}, LevelRow{5, true}, LevelRow{6, false},
                                           LevelRow{7, false}),
                         [](const auto& row) { return "level" + std::to_string(row.param.level); });

TEST(QNDLogger, LinesCarryVersionServiceAndCode) {
  TestHost host;
  QNDLogNotice("[QuendaCore]", "I-COR000001", "Configuring the default app.");
  const auto lines = host.log().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "13.1.1 - [QuendaCore][I-COR000001] Configuring the default app.");
  EXPECT_EQ(lines[0].subsystem, "com.velloran.quenda");
  EXPECT_EQ(lines[0].category, "[QuendaCore]");
  EXPECT_EQ(lines[0].type, VULLogType::defaultType);
}

TEST(QNDLogger, TheStacksLinesArriveInTheProgramsLogUnderTheirComponent) {
  TestHost host;
  QNDLoggerResetForTesting({"host"}, nullptr);  // the log a real launch writes to
  test_support::LogCapture log;
  QNDLogError("[QuendaCore]", "I-COR000904", "one log for the whole program");
  VULOSLogWarning("com.velloran.utilities.logger", "[VelloranUtilities/UserDefaults]", false, "I-VUL000003",
                  "under its own component");
  QNDLogNotice("<QuendaSessions>", "I-SES000001", "a notice is written as a warning");
  QNDLogInfo("[QuendaCore]", "I-COR000905", "below the stack's level");
  VULLoggerFlushForTesting();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "kestrelvane[error] QuendaCore: 13.1.1 - [QuendaCore][I-COR000904] one log for the whole program\n",
                "kestrelvane[warning] VelloranUtilities/UserDefaults: 13.1.1 - "
                "[VelloranUtilities/UserDefaults][I-VUL000003] under its own component\n",
                "kestrelvane[warning] QuendaSessions: 13.1.1 - <QuendaSessions>[I-SES000001] a notice is written as a "
                "warning\n"}));
}

TEST(QNDLogger, DebugModeSurvivesLaunchesUntilDisabled) {
  TestHost host({"host", "-QNDDebugEnabled"});
  QNDLogDebug("[QuendaCore]", "I-COR000901", "first launch");
  EXPECT_TRUE(host.log().contains("first launch"));
  EXPECT_EQ(host.defaults().boolean(kQNDDebugModeDefaultsKey), std::optional<bool>(true));

  // The next launch, without arguments, stays in debug mode.
  QNDLoggerResetForTesting({"host"}, host.sharedLog());
  QNDLogDebug("[QuendaCore]", "I-COR000902", "second launch");
  EXPECT_TRUE(host.log().contains("second launch"));

  // A launch with the disabling switch forgets it and goes back to notices.
  QNDLoggerResetForTesting({"host", "-QNDDebugDisabled"}, host.sharedLog());
  QNDLogDebug("[QuendaCore]", "I-COR000903", "third launch");
  EXPECT_FALSE(host.log().contains("third launch"));
  EXPECT_FALSE(host.defaults().value(kQNDDebugModeDefaultsKey));
  EXPECT_EQ(QNDGetLoggerLevel(), 5);
}

TEST(QNDLogger, AppStoreBuildsIgnoreDebugButAcceptErrorLevel) {
  TestHost host({}, /*from_app_store=*/true);
  QNDSetLoggerLevelDebug();
  EXPECT_EQ(QNDGetLoggerLevel(), 5);
  VULLoggerForceDebug();
  QNDLogDebug("[QuendaCore]", "I-COR000904", "debug in a store build");
  EXPECT_FALSE(host.log().contains("debug in a store build"));
  QNDSetLoggerLevelError();
  EXPECT_EQ(QNDGetLoggerLevel(), 3);
}

TEST(QNDLogger, AnInvalidLevelIsRefusedWithAForcedLine) {
  TestHost host;
  QNDSetLoggerLevelError();
  VULSetLoggerLevel(8);
  EXPECT_EQ(VULGetLoggerLevel(), 3);
  EXPECT_TRUE(host.log().contains("13.1.1 - [VULLogger][I-COR000023] Invalid logger level, 8"));
}

TEST(QNDLogger, WrapperWritesThePercentSignLiterally) {
  TestHost host;
  QNDLoggerWrapper::logWithLevel(5, "[QuendaCore]", "I-COR000905", "100% done %@ {}");
  EXPECT_TRUE(host.log().contains("[QuendaCore][I-COR000905] 100% done %@ {}"));
}

TEST(QNDLogger, EachServiceGetsItsOwnLogObjectUnderOneSubsystem) {
  TestHost host;
  QNDLogNotice("[QuendaCore]", "I-COR000906", "one");
  QNDLogNotice("[QuendaInstallations]", "I-FIS000906", "two");
  QNDLogNotice("[QuendaCore]", "I-COR000907", "three");
  EXPECT_EQ(host.log().objectsMade(), 2);
  for (const auto& line : host.log().lines()) EXPECT_EQ(line.subsystem, "com.velloran.quenda");
}

TEST(QNDLogger, AnalyticsDebugModeForcesOnlyTheAnalyticsService) {
  TestHost host;
  QNDSetAnalyticsDebugMode(true);
  QNDLogDebug("[QuendaAnalytics]", "I-ACS000001", "analytics detail");
  QNDLogDebug("[QuendaCore]", "I-COR000908", "core detail");
  EXPECT_TRUE(host.log().contains("analytics detail"));
  EXPECT_FALSE(host.log().contains("core detail"));
  EXPECT_TRUE(QNDIsLoggableLevel(7, true));
  EXPECT_FALSE(QNDIsLoggableLevel(7, false));
}

TEST(VULLogger, LevelsMapToPlatformLogTypes) {
  const VULLogType expected[] = {VULLogType::error,       VULLogType::error,       VULLogType::error,
                                 VULLogType::error,       VULLogType::defaultType, VULLogType::defaultType,
                                 VULLogType::info,        VULLogType::debug,       VULLogType::error};
  for (int level = 0; level <= 8; ++level) EXPECT_EQ(VULLoggerLevelToOSLogType(level), expected[level]) << level;
}

}  // namespace
}  // namespace kv::quenda
