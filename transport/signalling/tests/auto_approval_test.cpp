/*
 * Tests AutoApproval's deadline, kept in defaults under "auto_approve_until". Turning on writes
 * now plus 604,800 seconds (7 × 86,400). Reading compares that deadline with the current time, and
 * a deadline that has been reached is removed as it is read. The fixture drives time through a
 * ManualRunLoop clock; the other tests pass now explicitly or fall back to the system clock.
 */
#include "transport/signalling/auto_approval.h"

#include <gtest/gtest.h>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"

namespace kv::signalling {
namespace {

class AutoApprovalTest : public ::testing::Test {
 protected:
  platform::FakeDefaults defaults;
  platform::ManualRunLoop loop;
  // Declared after defaults and loop because members initialise in declaration order and the
  // approval is built from both.
  AutoApproval approval{defaults, AutoApproval::clockOf(loop)};
};

TEST_F(AutoApprovalTest, OffUntilTurnedOn) {
  EXPECT_FALSE(approval.isOn());
  EXPECT_EQ(approval.until(), std::nullopt);
  EXPECT_TRUE(defaults.values().empty());
}

TEST_F(AutoApprovalTest, DeadlineOfSevenDaysExpiresOnTimeWithTheRunLoopClock) {
  const Date t = loop.now();
  const Date deadline = approval.turnOn();
  EXPECT_EQ(deadline, t.adding(604'800));
  EXPECT_EQ(defaults.value("auto_approve_until"), platform::DefaultsValue(deadline));

  loop.advance(604'799.5);
  EXPECT_TRUE(approval.isOn());
  EXPECT_EQ(approval.until(), deadline);

  loop.advance(0.5);  // exactly the deadline: expired
  EXPECT_FALSE(approval.isOn());
  // Reading the expired deadline also removed it from defaults.
  EXPECT_FALSE(defaults.value("auto_approve_until").has_value());
}

TEST_F(AutoApprovalTest, WallClockJumpsCountToo) {
  approval.turnOn();
  // Moves now eight days (691,200 s) ahead with no advance, past the 604,800-second deadline, so a
  // jump set directly still expires it.
  loop.setNow(loop.now().adding(8 * 86'400));
  EXPECT_FALSE(approval.isOn());
}

struct UntilCase {
  const char* label;
  double deadline_offset;  // stored deadline relative to now
  bool on;
  friend void PrintTo(const UntilCase& row, std::ostream* os) { *os << row.label; }
};

class AutoApprovalUntil : public ::testing::TestWithParam<UntilCase> {};

TEST_P(AutoApprovalUntil, ComparesWithNowAndRemovesPassedDeadlines) {
  platform::FakeDefaults defaults;
  AutoApproval approval(defaults);
  const Date now{725'846'400.0};
  const Date deadline = now.adding(GetParam().deadline_offset);
  defaults.set("auto_approve_until", deadline);
  // A deadline only 0.001 s ahead is still returned; at offset 0 it already counts as passed.
  EXPECT_EQ(approval.until(now), GetParam().on ? std::optional<Date>(deadline) : std::nullopt);
  // The stored key survives only for rows that are still on, because until() deletes a passed
  // deadline.
  EXPECT_EQ(defaults.value("auto_approve_until").has_value(), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, AutoApprovalUntil,
                         ::testing::Values(UntilCase{"later", 1.0, true}, UntilCase{"just_later", 0.001, true},
                                           UntilCase{"equal", 0.0, false}, UntilCase{"earlier", -1.0, false},
                                           UntilCase{"long_ago", -1e9, false}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(AutoApproval, NonDateValuesReadAsOffAndStay) {
  const Date now{725'846'400.0};
  // A plain number, a string, a bool and an integer are not dates, so approval reads as off.
  // Unlike a passed date, such a value is left in place.
  for (const platform::DefaultsValue& value :
       {platform::DefaultsValue(now.since_reference + 100), platform::DefaultsValue(std::string("tomorrow")),
        platform::DefaultsValue(true), platform::DefaultsValue(std::int64_t{1})}) {
    platform::FakeDefaults defaults;
    AutoApproval approval(defaults);
    defaults.set("auto_approve_until", value);
    EXPECT_FALSE(approval.isOn(now));
    EXPECT_EQ(defaults.value("auto_approve_until"), value);
  }
}

TEST(AutoApproval, TurnOnReplacesAnyEarlierDeadlineAndTurnOffRemovesIt) {
  platform::FakeDefaults defaults;
  AutoApproval approval(defaults);
  const Date now{1000.0};
  // This deadline, 1,000,000 seconds out, is later than a week, yet the next turnOn overwrites it
  // instead of keeping the later of the two.
  approval.turnOn(now.adding(1'000'000));
  EXPECT_EQ(approval.turnOn(now), now.adding(604'800));  // replaces a later one too
  EXPECT_EQ(approval.until(now), now.adding(604'800));
  approval.turnOff();
  EXPECT_FALSE(defaults.value("auto_approve_until").has_value());
  EXPECT_FALSE(approval.isOn(now));
  approval.turnOff();  // idempotent
}

TEST(AutoApproval, SystemClockIsTheWallClock) {
  platform::FakeDefaults defaults;
  AutoApproval approval(defaults);
  // Built without a clock, so turnOn uses the system's current time.
  const Date deadline = approval.turnOn();
  // 2024 or later, and the deadline is a week ahead of it.
  EXPECT_GT(deadline.since_reference, 725'846'400.0 + 604'800);
  EXPECT_TRUE(approval.isOn());
}

}  // namespace
}  // namespace kv::signalling
