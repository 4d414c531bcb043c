// The media session's view of a path that goes silent while ICE still calls it up.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "transport/peer/media/gst_session_core.h"

namespace kv::peer {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

struct Change {
  double at_seconds;
  IceConnectionState state;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& change) {
  return out << "state " << static_cast<int>(change.state) << " at " << change.at_seconds << " s";
}

// Checks the path every 100 ms from `from` to `to` (seconds, both included) while ICE says
// `ice`, and lists what the checks report.
std::vector<Change> watch(PathLiveness& liveness, IceConnectionState ice, int from, int to) {
  std::vector<Change> changes;
  for (std::int64_t tenth = from * 10; tenth <= to * 10; ++tenth) {
    if (const auto change = liveness.check(tenth * kSecond / 10, ice)) changes.push_back({tenth / 10.0, *change});
  }
  return changes;
}

// Reports every second until 10 s, then none: disconnected five seconds into the silence,
// failed at thirty, each reported once; the state reads so in between.
TEST(PathLivenessTest, ASilentPathIsDisconnectedAfterFiveSecondsAndFailedAfterThirty) {
  PathLiveness liveness;
  liveness.reconnected(0);
  for (int second = 1; second <= 10; ++second) {
    liveness.heard(second * kSecond);
    EXPECT_EQ(liveness.check(second * kSecond, IceConnectionState::connected), std::nullopt);
  }
  EXPECT_EQ(watch(liveness, IceConnectionState::completed, 10, 45),
            (std::vector<Change>{{15, IceConnectionState::disconnected}, {40, IceConnectionState::failed}}));
  EXPECT_EQ(liveness.judged(IceConnectionState::completed), IceConnectionState::failed);
  // ICE's own verdicts are not the liveness check's to change.
  EXPECT_EQ(liveness.judged(IceConnectionState::closed), IceConnectionState::closed);
}

TEST(PathLivenessTest, ReportsThatComeBackRestoreICEsOwnStateOnce) {
  PathLiveness liveness;
  liveness.reconnected(0);
  liveness.heard(1 * kSecond);
  EXPECT_EQ(watch(liveness, IceConnectionState::connected, 1, 8),
            (std::vector<Change>{{6, IceConnectionState::disconnected}}));
  EXPECT_EQ(liveness.judged(IceConnectionState::connected), IceConnectionState::disconnected);
  liveness.heard(9 * kSecond);
  EXPECT_EQ(watch(liveness, IceConnectionState::connected, 9, 10),
            (std::vector<Change>{{9, IceConnectionState::connected}}));
  EXPECT_EQ(liveness.judged(IceConnectionState::connected), IceConnectionState::connected);

  // After a failure, ICE connecting a path again (a restart) starts the count afresh.
  EXPECT_EQ(watch(liveness, IceConnectionState::connected, 10, 39),
            (std::vector<Change>{{14, IceConnectionState::disconnected}, {39, IceConnectionState::failed}}));
  liveness.reconnected(50 * kSecond);
  EXPECT_EQ(liveness.judged(IceConnectionState::connected), IceConnectionState::connected);
  EXPECT_EQ(watch(liveness, IceConnectionState::connected, 50, 55),
            (std::vector<Change>{{55, IceConnectionState::disconnected}}));
}

// Silence that means nothing: before the other end's first report (no media yet), and while
// ICE itself does not call the path up.
TEST(PathLivenessTest, SilenceCountsOnlyOnAPathThatICECallsUpAndThatReported) {
  PathLiveness unreported;
  unreported.reconnected(0);
  EXPECT_EQ(watch(unreported, IceConnectionState::connected, 0, 60), std::vector<Change>{});

  for (const auto ice : {IceConnectionState::fresh, IceConnectionState::checking, IceConnectionState::disconnected,
                         IceConnectionState::failed, IceConnectionState::closed}) {
    PathLiveness liveness;
    liveness.reconnected(0);
    liveness.heard(kSecond);
    EXPECT_EQ(watch(liveness, ice, 1, 60), std::vector<Change>{}) << static_cast<int>(ice);
    EXPECT_EQ(liveness.judged(ice), ice);
  }
}

}  // namespace
}  // namespace kv::peer
