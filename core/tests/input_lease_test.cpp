/*
 * Tests how InputAuthority's lease behaves over time. It is built with an epoch, a geometry
 * revision, a creation time and a duration, so the first deadline is creation time plus duration.
 * A lease-kind event renews the deadline to its arrival time plus the duration. Other kinds are
 * admitted without renewing it. At or past the deadline the lease lapses for good, and expire
 * reports that lapse once. Timelines run ordered steps against one authority, and the steps share
 * state. Single tests cover the getters, foreign epochs, refused events and geometry changes.
 */
#include "core/input_lease.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// The two epochs differ in one digit, so a foreign event is the same except for its epoch.
const platform::Uuid kEpoch = *platform::Uuid::parse("0B0E7C5A-1111-4222-8333-444455556666");
const platform::Uuid kOtherEpoch = *platform::Uuid::parse("0B0E7C5A-1111-4222-8333-444455556667");

// Builds the smallest event each kind needs to be valid. The default revision 1 matches the
// revision every timeline's authority is built with.
InputEvent event(InputKind kind, std::uint64_t sequence, std::uint64_t revision = 1) {
  InputEvent e;
  e.session_epoch = kEpoch;
  e.sequence = sequence;
  e.geometry_revision = revision;
  e.kind = kind;
  if (kind == InputKind::click || kind == InputKind::pointer || kind == InputKind::buttonDown)
    e.position = DesktopPoint{0.5, 0.5};
  if (kind == InputKind::keyDown || kind == InputKind::keyUp) e.key_code = 0;
  return e;
}

// One step of a lease's life: an event offered at a time, a tick, or a geometry change.
struct Step {
  // now is used by accept and expire steps, and revision only by geometry steps.
  enum Op { accept, expire, geometry } op;
  double now = 0;
  InputEvent event{};
  bool expected = false;
  std::uint64_t revision = 0;
};

// Aggregate initialization fills the Step fields in declaration order, so these helpers depend on
// that order.
Step accepts(InputEvent e, double now, bool expected) { return {Step::accept, now, std::move(e), expected}; }
Step ticks(double now, bool expected) { return {Step::expire, now, {}, expected}; }
Step newGeometry(std::uint64_t revision) { return {Step::geometry, 0, {}, false, revision}; }

struct Timeline {
  const char* name;
  double created_at;
  double duration;
  std::vector<Step> steps;
};

class InputLeaseTimeline : public testing::TestWithParam<Timeline> {};

TEST_P(InputLeaseTimeline, AdmitsAndLapsesAsDescribed) {
  const auto& timeline = GetParam();
  // Revision 1 matches the default in event(). Each step's expectation depends on every step
  // before it.
  InputAuthority lease(kEpoch, 1, timeline.created_at, timeline.duration);
  for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
    const auto& step = timeline.steps[i];
    switch (step.op) {
      case Step::accept:
        EXPECT_EQ(lease.accept(step.event, step.now), step.expected) << "step " << i << " at " << step.now;
        break;
      case Step::expire:
        EXPECT_EQ(lease.expire(step.now), step.expected) << "step " << i << " tick at " << step.now;
        break;
      case Step::geometry:
        lease.updateGeometry(step.revision);
        break;
    }
  }
}

// The deadline is exclusive. With a lease event at 101.9 and duration 2, the deadline is 103.9, so
// an event at 103.9 is refused and the tick at 104.0 reports the lapse. A zero, negative, infinite
// or NaN duration, a non-finite creation time, or a deadline that overflows (kMax + kMax) admits
// nothing, and no tick ever reports a lapse. A backwards or non-finite time is refused and changes
// nothing. Sequences must strictly increase: gaps are allowed and the first event may carry 0.
// After a geometry change, only releases and the lease kind may carry the old revision.
const Timeline kTimelines[] = {
    {"lease_extends_pointer_does_not", 100, 2,
     {
         accepts(event(InputKind::lease, 1), 101.9, true),  // deadline now 103.9
         accepts(event(InputKind::pointer, 2), 103.0, true),  // admitted, deadline unchanged
         ticks(103.8, false),
         accepts(event(InputKind::pointer, 3), 103.9, false),  // the deadline itself lapses the lease
         ticks(104.0, true),
         ticks(104.1, false),
         accepts(event(InputKind::lease, 4), 104.2, false),  // no way back
     }},
    {"lease_event_at_deadline_is_refused", 100, 2,
     {
         accepts(event(InputKind::lease, 1), 102.0, false),
         accepts(event(InputKind::lease, 2), 102.1, false),
         ticks(102.2, true),
         ticks(102.3, false),
     }},
    {"tick_at_exactly_the_deadline_lapses", 100, 2,
     {
         ticks(101.999, false),
         ticks(102.0, true),
         ticks(102.0, false),
         accepts(event(InputKind::lease, 1), 102.0, false),
     }},
    {"deadline_is_measured_from_the_last_lease_event", 100, 2,
     {
         accepts(event(InputKind::lease, 1), 101, true),
         accepts(event(InputKind::lease, 2), 101.5, true),  // deadline 103.5, not 105
         ticks(103.4, false),
         ticks(103.5, true),
     }},
    {"duration_zero_admits_nothing", 100, 0,
     {accepts(event(InputKind::lease, 1), 100, false), ticks(100, false), ticks(200, false)}},
    {"negative_duration_admits_nothing", 100, -1,
     {accepts(event(InputKind::lease, 1), 99.5, false), accepts(event(InputKind::lease, 2), 100.1, false),
      ticks(150, false)}},
    {"infinite_duration_admits_nothing", 100, kInf,
     {accepts(event(InputKind::lease, 1), 100.5, false), ticks(1e9, false)}},
    {"nan_duration_admits_nothing", 100, kNaN,
     {accepts(event(InputKind::lease, 1), 100.5, false), ticks(1e9, false)}},
    {"nan_creation_time_admits_nothing", kNaN, 2,
     {accepts(event(InputKind::lease, 1), 100, false), ticks(100, false), ticks(1e9, false)}},
    {"infinite_creation_time_admits_nothing", kInf, 2,
     {accepts(event(InputKind::lease, 1), 100, false), ticks(kMax, false)}},
    {"deadline_overflowing_admits_nothing", kMax, kMax,
     {accepts(event(InputKind::lease, 1), kMax, false), ticks(kMax, false)}},
    {"clock_going_back_changes_nothing", 100, 2,
     {
         accepts(event(InputKind::lease, 1), 100.5, true),  // deadline 102.5
         accepts(event(InputKind::lease, 2), 100.2, false),  // backwards: refused, deadline kept
         accepts(event(InputKind::pointer, 3), 100.3, false),  // still behind 100.5: last time kept
         ticks(100.4, false),
         accepts(event(InputKind::pointer, 4), 100.6, true),  // normal time works again
         ticks(102.4, false),
         ticks(102.5, true),  // the refused lease event at 100.2 did not move the deadline
     }},
    {"non_finite_times_change_nothing", 100, 2,
     {
         accepts(event(InputKind::lease, 1), kNaN, false),
         accepts(event(InputKind::lease, 2), kInf, false),
         ticks(kInf, false),
         ticks(kNaN, false),
         accepts(event(InputKind::pointer, 3), 101, true),
         ticks(101.99, false),
         ticks(102, true),
     }},
    {"same_sequence_twice_is_refused", 100, 2,
     {accepts(event(InputKind::lease, 5), 100.1, true), accepts(event(InputKind::pointer, 5), 100.2, false),
      accepts(event(InputKind::pointer, 4), 100.3, false)}},
    {"sequence_gap_is_admitted", 100, 2,
     {accepts(event(InputKind::lease, 5), 100.1, true), accepts(event(InputKind::pointer, 9), 100.2, true)}},
    {"first_event_may_carry_sequence_zero", 100, 2,
     {accepts(event(InputKind::lease, 0), 100.1, true), accepts(event(InputKind::pointer, 0), 100.2, false)}},
    {"geometry_change_refuses_old_positions_but_not_releases", 100, 2,
     {
         newGeometry(2),
         accepts(event(InputKind::pointer, 1, 1), 100.1, false),
         accepts(event(InputKind::click, 2, 1), 100.2, false),
         accepts(event(InputKind::buttonUp, 3, 1), 100.3, true),
         accepts(event(InputKind::keyUp, 4, 1), 100.4, true),
         accepts(event(InputKind::releaseAll, 5, 1), 100.5, true),
         accepts(event(InputKind::pointer, 6, 2), 100.6, true),
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, InputLeaseTimeline, testing::ValuesIn(kTimelines),
                         [](const auto& row) { return std::string(row.param.name); });

// A new authority is active and has seen no sequence yet.
TEST(InputLease, StartsActiveWithTheGivenEpochAndRevision) {
  const InputAuthority lease(kEpoch, 9, 100, 2);
  EXPECT_TRUE(lease.is_active());
  EXPECT_EQ(lease.session_epoch(), kEpoch);
  EXPECT_EQ(lease.geometry_revision(), 9u);
  EXPECT_EQ(lease.last_sequence(), std::nullopt);
}

TEST(InputLease, LapseNoticedByAcceptIsReportedOnceByTheNextTick) {
  InputAuthority lease(kEpoch, 1, 100, 2);
  // The deadline is 100 + 2 = 102. An accept at 105 is refused and deactivates the lease, but the
  // lapse is still left for expire to report.
  EXPECT_FALSE(lease.accept(event(InputKind::pointer, 1), 105));
  EXPECT_FALSE(lease.is_active());
  // The first expire after the lapse returns true, and later ones return false, so callers learn
  // of the lapse exactly once.
  EXPECT_TRUE(lease.expire(105));
  EXPECT_FALSE(lease.expire(106));
}

TEST(InputLease, RefusedInvalidEventLeavesTheSequenceWhereItWas) {
  InputAuthority lease(kEpoch, 1, 100, 2);
  ASSERT_TRUE(lease.accept(event(InputKind::lease, 6), 100.1));
  InputEvent invalid = event(InputKind::lease, 7);
  // click_count 0 makes the event invalid, so it is refused before its sequence is recorded. That
  // leaves 7 free for the next event.
  invalid.click_count = 0;
  EXPECT_FALSE(lease.accept(invalid, 100.2));
  EXPECT_EQ(lease.last_sequence(), 6u);
  EXPECT_TRUE(lease.accept(event(InputKind::pointer, 7), 100.3));
  EXPECT_EQ(lease.last_sequence(), 7u);
}

TEST(InputLease, EventOfAnotherEpochAdvancesOnlyTheObservedTime) {
  InputAuthority lease(kEpoch, 1, 100, 2);
  ASSERT_TRUE(lease.accept(event(InputKind::lease, 1), 100.1));
  InputEvent foreign = event(InputKind::lease, 2);
  foreign.session_epoch = kOtherEpoch;
  // The wrong epoch is refused without recording the sequence or renewing the deadline. The
  // deadline stays at 100.1 + 2 = 102.1.
  EXPECT_FALSE(lease.accept(foreign, 101));
  EXPECT_EQ(lease.last_sequence(), 1u);
  // The deadline did not move (a foreign lease event renews nothing)...
  EXPECT_FALSE(lease.expire(102.0));
  EXPECT_TRUE(lease.expire(102.1));
}

TEST(InputLease, ForeignEventStillMovesTheObservedTime) {
  InputAuthority lease(kEpoch, 1, 100, 2);
  InputEvent foreign = event(InputKind::lease, 1);
  foreign.session_epoch = kOtherEpoch;
  // The foreign event at 101 is refused but still moves the observed time to 101. The lease event
  // at 100.5 then counts as going backwards.
  EXPECT_FALSE(lease.accept(foreign, 101));
  EXPECT_FALSE(lease.accept(event(InputKind::lease, 2), 100.5));  // now behind the observed time
  EXPECT_EQ(lease.last_sequence(), std::nullopt);
  // Sequence 2 was never recorded by the refused event, so it is accepted once the time moves past
  // 101.
  EXPECT_TRUE(lease.accept(event(InputKind::lease, 2), 101.5));
}

TEST(InputLease, UpdateGeometryChangesOnlyTheRevision) {
  InputAuthority lease(kEpoch, 1, 100, 2);
  ASSERT_TRUE(lease.accept(event(InputKind::lease, 3), 100.5));
  // Only the revision changes. The deadline stays at 100.5 + 2 = 102.5, as the two ticks show.
  lease.updateGeometry(12);
  EXPECT_EQ(lease.geometry_revision(), 12u);
  EXPECT_TRUE(lease.is_active());
  EXPECT_EQ(lease.last_sequence(), 3u);
  EXPECT_FALSE(lease.expire(102.4));
  EXPECT_TRUE(lease.expire(102.5));
}

}  // namespace
}  // namespace kv::core
