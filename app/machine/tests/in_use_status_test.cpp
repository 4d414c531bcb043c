#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QMetaProperty>
#include <QVariant>

#include "app/machine/in_use_status.h"
#include "app/machine/in_use_status_qml.h"
#include "app/machine/in_use_status_texts.h"

namespace kv::machine {
namespace {

struct StatsCase {
  const char* name;
  std::string route;
  double mbps;
  double fps;
  int width;
  int height;
  std::optional<int> round_trip_ms;
  std::string expected;
};

class StatsLineTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StatsLineTest, Formats) {
  const StatsCase& c = GetParam();
  InUseStatus status;
  status.route = c.route;
  status.mbps = c.mbps;
  status.fps = c.fps;
  status.width = c.width;
  status.height = c.height;
  status.round_trip_ms = c.round_trip_ms;
  EXPECT_EQ(status.statsLine(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatsLineTest,
    ::testing::Values(
        StatsCase{"all_default", "", 0, 0, 0, 0, std::nullopt, ""},
        StatsCase{"everything", "direct on local network", 12.345, 59.5, 2560, 1440, 14,
                  "Direct on local network  \u00B7  12.3 Mbps  \u00B7  60 fps  \u00B7  2560 \u00D7 1440  \u00B7  14 ms"},
        StatsCase{"tiny_throughput_shows_zero", "", 0.04, 0, 0, 0, std::nullopt, "0.0 Mbps"},
        StatsCase{"fps_half_rounds_away_from_zero", "", 0, 59.5, 0, 0, std::nullopt, "60 fps"},
        StatsCase{"fps_below_half", "", 0, 29.49, 0, 0, std::nullopt, "29 fps"},
        StatsCase{"zero_round_trip_is_shown", "", 0, 0, 0, 0, 0, "0 ms"},
        StatsCase{"height_only_with_width", "", 0, 0, 0, 1080, std::nullopt, ""},
        StatsCase{"negative_figures_left_out", "", -3, -1, -5, 10, std::nullopt, ""},
        StatsCase{"only_first_letter_upper_cased", "relay via eu-west", 0, 0, 0, 0, std::nullopt, "Relay via eu-west"},
        StatsCase{"non_ascii_first_letter", "\u00E9tage", 0, 0, 0, 0, std::nullopt, "\u00C9tage"},
        StatsCase{"already_upper", "LAN", 0, 0, 0, 0, std::nullopt, "LAN"}),
    [](const ::testing::TestParamInfo<StatsCase>& param_info) { return std::string(param_info.param.name); });

struct RemainingCase {
  double seconds_left;
  const char* expected;
};

class RemainingTimeTextTest : public ::testing::TestWithParam<RemainingCase> {};

TEST_P(RemainingTimeTextTest, Formats) {
  const Date now{725760000.0};
  EXPECT_EQ(remainingTimeText(now.adding(GetParam().seconds_left), now), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemainingTimeTextTest,
                         ::testing::Values(RemainingCase{125.2, "2:06"}, RemainingCase{60, "1:00"},
                                           RemainingCase{59.001, "1:00"}, RemainingCase{0.2, "0:01"},
                                           RemainingCase{0, "0:00"}, RemainingCase{-30, "0:00"},
                                           RemainingCase{3600, "60:00"},
                                           RemainingCase{std::numeric_limits<double>::quiet_NaN(), "0:00"}));

TEST(EscapeHoldProgressTest, FillsOverTwoSecondsAndStaysFull) {
  const Date down{1000};
  EXPECT_EQ(escapeHoldProgress(std::nullopt, down.adding(5)), 0);
  EXPECT_EQ(escapeHoldProgress(down, down), 0);
  EXPECT_EQ(escapeHoldProgress(down, down.adding(-1)), 0);  // the clock went back
  EXPECT_DOUBLE_EQ(escapeHoldProgress(down, down.adding(1)), 0.5);
  EXPECT_EQ(escapeHoldProgress(down, down.adding(2)), 1);
  EXPECT_EQ(escapeHoldProgress(down, down.adding(60)), 1);
}

TEST(InUseStatusTest, StartsEmptyAndNotBlocking) {
  InUseStatus status;
  EXPECT_EQ(status.viewer.get(), "");
  EXPECT_EQ(status.settings.get(), "");
  EXPECT_FALSE(status.round_trip_ms->has_value());
  EXPECT_FALSE(status.held_until->has_value());
  EXPECT_FALSE(status.escape_down_at->has_value());
  EXPECT_FALSE(status.input_blocked);
}

TEST(InUseStatusTest, ObserversHearChangesOnly) {
  InUseStatus status;
  int calls = 0;
  auto subscription = status.subscribe([&] { ++calls; });
  status.viewer = "Ana's tablet";
  status.viewer = "Ana's tablet";  // the same: quiet
  status.fps = 0;                   // the same: quiet
  status.held_until = Date{50};
  status.escape_down_at = Date{10};
  status.escape_down_at = std::nullopt;
  EXPECT_EQ(calls, 4);
  subscription.reset();
  status.viewer = "other";
  EXPECT_EQ(calls, 4);
}

TEST(InUseStatusQmlTest, ShowsTheStatusAndSignalsEachChange) {
  InUseStatus status;
  Date now{2000};
  InUseStatusQml qml(status, [&] { return now; });
  int changes = 0;
  QObject::connect(&qml, &InUseStatusQml::changed, [&] { ++changes; });
  status.viewer = "Ana";
  status.mbps = 8;
  status.input_blocked = true;
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(qml.viewer(), "Ana");
  EXPECT_EQ(qml.statsLine(), "8.0 Mbps");
  EXPECT_TRUE(qml.inputBlocked());
  EXPECT_FALSE(qml.held());
  EXPECT_EQ(qml.remainingText(), "0:00");
  status.held_until = now.adding(125.2);
  EXPECT_TRUE(qml.held());
  EXPECT_EQ(qml.remainingText(), "2:06");
  now = now.adding(200);
  EXPECT_EQ(qml.remainingText(), "0:00");
  status.escape_down_at = now;
  now = now.adding(1);
  EXPECT_TRUE(qml.escapeDown());
  EXPECT_DOUBLE_EQ(qml.escapeProgress(), 0.5);
}

TEST(InUseStatusQmlTest, TextsAreTheProductsOwn) {
  const InUseTextsQml texts;
  EXPECT_EQ(texts.property("escapeTitleHolding").toString(), QString::fromUtf8("Keep holding\u2026"));
  EXPECT_EQ(texts.property("endDynamicMode").toString(), "End Dynamic Mode");
  EXPECT_EQ(texts.property("lockedBodyAfter").toString(),
            ", and this screen, keyboard and trackpad stay off while it's used from there.");
  const QMetaObject& type = InUseTextsQml::staticMetaObject;
  EXPECT_EQ(type.propertyCount() - type.propertyOffset(), 15);
  for (int i = type.propertyOffset(); i < type.propertyCount(); ++i) {
    EXPECT_FALSE(type.property(i).read(&texts).toString().isEmpty()) << type.property(i).name();
  }
}

}  // namespace
}  // namespace kv::machine
