/*
 * Checks the telemetry helpers and two reporters: how percentiles are picked, how the install ID
 * is kept, the app version text, the sharing opt-in held in defaults, the mapping of failure texts
 * to codes, ConnectionMetrics building one connection report on finish, and FeatureUsage counting
 * the seconds a feature is used and reporting them on a cadence. Both reporters take their clock
 * and storage from ManualRunLoop and FakeDefaults and send through a callback that records each
 * report in order, so every case moves time by hand and reads the collected JSON. Each fixture
 * turns sharing on in its constructor because both reporters read that key before sending.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/connection_metrics.h"
#include "transport/backend/feature_usage.h"
#include "transport/backend/telemetry.h"

namespace kv::backend {
namespace {

using core::Json;
using platform::FakeDefaults;
using platform::ManualRunLoop;
using signalling::NetworkRoute;
using Outcome = ConnectionMetrics::Outcome;
using Feature = FeatureUsage::Feature;

// Gathers an object's top-level key names so a report's whole key set can be compared in one step,
// whatever their order.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The rows are consistent with taking the sorted value at index floor(fraction × (count − 1)):
// {30,10,40,20} sorts to 10,20,30,40, so 0.5 gives index 1 (20) and 0.9 gives index 2 (30).
// Fractions below 0 or NaN pick the first value, above 1 or infinity the last, and no values give
// nothing.
TEST(Percentile, Table) {
  const struct {
    std::vector<std::int64_t> values;
    double fraction;
    std::optional<std::int64_t> result;
  } rows[] = {
      {{}, 0.5, std::nullopt},
      {{30, 10, 40, 20}, 0.5, 20},
      {{30, 10, 40, 20}, 0.9, 30},
      {{15}, 0.5, 15},
      {{15}, 0.9, 15},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1.0, 10},
      {{1, 2, 3}, 0.0, 1},
      {{5, -3, 0}, 0.5, 0},
      {{1, 2, 3}, 7.0, 3},
      {{1, 2, 3}, -1.0, 1},
      {{1, 2, 3}, std::numeric_limits<double>::quiet_NaN(), 1},
      {{1, 2, 3}, std::numeric_limits<double>::infinity(), 3},
  };
  for (const auto& row : rows) EXPECT_EQ(percentile(row.values, row.fraction), row.result);
}

// The ID is made on the first call, stored under kTelemetryInstallIDKey, and read back on later
// calls; a stored value is returned as it is even when it is not a UUID, as the "kept-as-is" step
// shows.
TEST(TelemetryInstallID, CreatedOnceAndKept) {
  FakeDefaults defaults;
  const std::string id = telemetryInstallID(defaults);
  // Parsing the ID and printing it again gives the same text, so it is stored in the Uuid's own
  // text form.
  EXPECT_EQ(platform::Uuid::parse(id)->text(), id);
  EXPECT_EQ(telemetryInstallID(defaults), id);
  EXPECT_EQ(defaults.string(kTelemetryInstallIDKey), id);
  defaults.set(kTelemetryInstallIDKey, std::string("kept-as-is"));
  EXPECT_EQ(telemetryInstallID(defaults), "kept-as-is");
}

// The text is "version (build)", for example {"2.1", "57"} gives "2.1 (57)"; a missing version or
// build reads as "0".
TEST(TelemetryAppVersion, MissingPartsReadZero) {
  EXPECT_EQ(telemetryAppVersion(AppInfo{"2.1", "57"}), "2.1 (57)");
  EXPECT_EQ(telemetryAppVersion(AppInfo{}), "0 (0)");
  EXPECT_EQ(telemetryAppVersion(AppInfo{"2.1", std::nullopt}), "2.1 (0)");
}

// An absent key means sharing is off and the question unanswered; storing false counts as an
// answer without turning sharing on.
TEST(SharingSwitch, UnsetIsOffAndUnanswered) {
  FakeDefaults defaults;
  EXPECT_FALSE(ConnectionMetrics::is_sharing_enabled(defaults));
  EXPECT_FALSE(ConnectionMetrics::has_answered_sharing(defaults));
  defaults.set(ConnectionMetrics::sharing_key, false);
  EXPECT_FALSE(ConnectionMetrics::is_sharing_enabled(defaults));
  EXPECT_TRUE(ConnectionMetrics::has_answered_sharing(defaults));
  defaults.set(ConnectionMetrics::sharing_key, true);
  EXPECT_TRUE(ConnectionMetrics::is_sharing_enabled(defaults));
  // The key's text is pinned because it names a stored setting: under another key, choices already
  // saved would no longer be found.
  EXPECT_STREQ(ConnectionMetrics::sharing_key, "kestrelvane.share_connection_stats");
}

// Texts are matched by phrase, and some matches depend on case ("couldn't connect directly." in
// lower case falls to "other") while "TIMED OUT" still gives "timeout"; an empty text gives
// "other", and two different texts each lead to mac_no_answer and to signaling_closed.
TEST(FailureCode, Table) {
  const struct {
    const char* text;
    const char* code;
  } rows[] = {
      {"Couldn't connect directly. The Wi\u2011Fi blocks UDP.", "network_blocked"},
      {"Connection timed out; create a new invitation", "timeout"},
      {"Pairing declined by host", "declined"},
      {"The Mac didn't answer", "mac_no_answer"},
      {"That device is no longer online.", "mac_no_answer"},
      {"Invalid invitation", "bad_invitation"},
      {"Pairing authentication failed", "auth_failed"},
      {"Relay connection closed", "signaling_closed"},
      {"Local network connection closed", "signaling_closed"},
      {"Media connection closed", "media_failed"},
      {"Connection lost while switching network", "network_switch_failed"},
      {"couldn't connect directly.", "other"},
      {"TIMED OUT", "timeout"},
      {"", "other"},
  };
  for (const auto& row : rows) EXPECT_EQ(ConnectionMetrics::failureCode(row.text), row.code) << row.text;
}

// Sharing is on from construction; capture() records each report and its path in parallel vectors,
// so reports[i] was sent to paths[i].
class ConnectionMetricsTest : public ::testing::Test {
 protected:
  ConnectionMetricsTest() { defaults.set(ConnectionMetrics::sharing_key, true); }

  // Every call makes a new sender bound to the fixture, so several ConnectionMetrics in one case
  // all append to the same vectors.
  TelemetrySender capture() {
    return [this](const Json& report, std::string_view path) {
      reports.push_back(report);
      paths.emplace_back(path);
    };
  }

  ManualRunLoop loop;
  FakeDefaults defaults;
  std::vector<Json> reports;
  std::vector<std::string> paths;
};

// With no marks or samples, finish sends only the keys every report carries: a failure text is
// dropped because the outcome is not failed, and the per-route seconds read 0.
TEST_F(ConnectionMetricsTest, BareAttemptHasOnlyTheAlwaysKeys) {
  ConnectionMetrics metrics(loop, defaults, capture());
  metrics.finish(Outcome::cancelled, "ignored", "macos");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(paths[0], "v1/telemetry/connection");
  EXPECT_EQ(keysOf(reports[0]), (std::set<std::string>{"id", "install_id", "platform", "app_version", "outcome",
                                                        "local_s", "internet_s", "relay_s", "network_switches"}));
  EXPECT_EQ(reports[0]["outcome"], "cancelled");
  EXPECT_EQ(reports[0]["local_s"], 0);
  // The report's id is the metrics object's own Uuid as text.
  EXPECT_EQ(reports[0]["id"], metrics.id().text());
}

// The first frame comes at 1.2345 s, read as setup_ms 1234; duration_s counts from that frame, 10
// + 20.9 = 30.9 s, reported as 30, so the time before the first frame is not in it.
TEST_F(ConnectionMetricsTest, FullAttemptReportsEveryFigure) {
  ConnectionMetrics metrics(loop, defaults, capture());
  loop.advance(1.2345);
  metrics.markFirstFrame();
  loop.advance(10);
  // Only the first mark sets the setup time.
  metrics.markFirstFrame();  // later calls change nothing
  // Each sample counts one second on its route: four internet samples give internet_s 4 and one
  // relay sample relay_s 1, so route is the busiest, internet. The RTTs 10, 20, 30, 40 give median
  // 20 and p90 30 as in the percentile rows; the relay sample, with no RTT and 0 fps, adds to
  // neither list.
  for (const std::int64_t rtt : {30, 10, 40, 20}) metrics.sample(NetworkRoute::internet, rtt, 60);
  metrics.sample(NetworkRoute::relay, std::nullopt, 0);
  metrics.noteNetworkSwitch();
  // The viewer's report, with mapping "varies", reads as outlook "strict", and the Mac's as
  // "blocked"; the interface names pass through.
  metrics.update(signalling::NetworkDiagnosis{signalling::NetworkReport{"wifi", true, false, "varies", std::nullopt},
                                              signalling::NetworkReport{"wired", false, false, "stable", "Mac"}, false});
  loop.advance(20.9);
  // A failed outcome without text reports failure "other"; platform comes from this call.
  metrics.finish(Outcome::failed, std::nullopt, "ios");
  ASSERT_EQ(reports.size(), 1u);
  const Json& r = reports[0];
  EXPECT_EQ(r["failure"], "other");
  EXPECT_EQ(r["setup_ms"], 1234);
  EXPECT_EQ(r["duration_s"], 30);
  EXPECT_EQ(r["route"], "internet");
  EXPECT_EQ(r["internet_s"], 4);
  EXPECT_EQ(r["relay_s"], 1);
  EXPECT_EQ(r["rtt_median_ms"], 20);
  EXPECT_EQ(r["rtt_p90_ms"], 30);
  EXPECT_EQ(r["fps_median"], 60);
  EXPECT_EQ(r["network_switches"], 1);
  EXPECT_EQ(r["viewer_interface"], "wifi");
  EXPECT_EQ(r["viewer_outlook"], "strict");
  EXPECT_EQ(r["mac_interface"], "wired");
  EXPECT_EQ(r["mac_outlook"], "blocked");
  EXPECT_EQ(r["platform"], "ios");
  // Frame rates are sent only as a median, never as a p90.
  EXPECT_FALSE(r.contains("fps_p90_ms"));
}

// failure is present only for a failed outcome, as the text's code or "other" when there is no
// text; connected and cancelled leave it out even when given a text.
TEST_F(ConnectionMetricsTest, FailureTextOnlyForFailedOutcome) {
  const struct {
    Outcome outcome;
    std::optional<std::string> failure;
    std::optional<std::string> reported;
  } rows[] = {
      {Outcome::failed, "timeout", "timeout"},
      {Outcome::failed, std::nullopt, "other"},
      {Outcome::connected, "timeout", std::nullopt},
      {Outcome::cancelled, "timeout", std::nullopt},
  };
  for (const auto& row : rows) {
    // A new object per row; reports.back() is this row's report, since each finish sends one.
    ConnectionMetrics metrics(loop, defaults, capture());
    metrics.finish(row.outcome, row.failure, "macos");
    const Json& r = reports.back();
    EXPECT_EQ(r.contains("failure") ? std::optional<std::string>(r["failure"]) : std::nullopt, row.reported);
  }
}

// Here the mapping alone chooses between "strict" and "good"; with no Mac report, mac_outlook is
// left out.
TEST_F(ConnectionMetricsTest, StrictOrGoodByMapping) {
  for (const auto& [mapping, outlook] : {std::pair{"varies", "strict"}, std::pair{"stable", "good"}}) {
    ConnectionMetrics metrics(loop, defaults, capture());
    metrics.update(signalling::NetworkDiagnosis{signalling::NetworkReport{"wifi", true, false, mapping, std::nullopt},
                                                std::nullopt, false});
    metrics.finish(Outcome::connected, std::nullopt, "ios");
    EXPECT_EQ(reports.back()["viewer_outlook"], outlook);
    EXPECT_FALSE(reports.back().contains("mac_outlook"));
  }
}

// A zero RTT is kept but a zero frame rate is not. Both lists stop at 7200 entries: after the 0
// and then 1..7200 the RTT list holds 0..7199, so the last sample is not stored, while the 7200
// frame rates of 30 all fit.
TEST_F(ConnectionMetricsTest, SamplesAreCappedAndZeroFpsIsNotKept) {
  ConnectionMetrics metrics(loop, defaults, capture());
  metrics.sample(std::nullopt, 0, 0);
  EXPECT_EQ(metrics.round_trips(), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(metrics.frame_rates().empty());
  for (std::int64_t i = 1; i <= 7200; ++i) metrics.sample(std::nullopt, i, 30);
  EXPECT_EQ(metrics.round_trips().size(), 7200u);
  EXPECT_EQ(metrics.round_trips().back(), 7199);  // the 7,201st sample was dropped
  EXPECT_EQ(metrics.frame_rates().size(), 7200u);
}

// finish sends at most once per object, so the second finish sends nothing. Finishing while opted
// out sends nothing and still uses up that one finish, so turning sharing on and finishing again
// sends nothing either.
TEST_F(ConnectionMetricsTest, SendsOnceAndNeverWhileOptedOut) {
  {
    ConnectionMetrics metrics(loop, defaults, capture());
    metrics.finish(Outcome::connected, std::nullopt, "macos");
    metrics.finish(Outcome::failed, std::nullopt, "macos");
    EXPECT_EQ(reports.size(), 1u);
  }
  defaults.set(ConnectionMetrics::sharing_key, false);
  ConnectionMetrics metrics(loop, defaults, capture());
  metrics.finish(Outcome::connected, std::nullopt, "macos");
  defaults.set(ConnectionMetrics::sharing_key, true);
  metrics.finish(Outcome::connected, std::nullopt, "macos");
  EXPECT_EQ(reports.size(), 1u);
}

// FeatureUsage takes the platform, the defaults and a sender; session is one random Uuid per case.
class FeatureUsageTest : public ::testing::Test {
 protected:
  FeatureUsageTest() { defaults.set(ConnectionMetrics::sharing_key, true); }

  FeatureUsage make() {
    return FeatureUsage("macos", defaults, [this](const Json& report) { reports.push_back(report); });
  }

  FakeDefaults defaults;
  std::vector<Json> reports;
  platform::Uuid session = platform::Uuid::random();
};

// One row per tick: the time, and what the reports look like after it.
struct CadenceRow {
  // The time passed to tick, in seconds.
  double now;
  std::size_t reports;
  std::optional<std::int64_t> last_duration;  // of the newest report; nothing when it has none
};

// The first tick of a use counts nothing, and each later tick counts the seconds since the one
// before. At 5 counted seconds (t = 105) the first report goes out with no duration_s; the next
// comes 300 counted seconds after it, at t = 405, with duration_s 305, every second counted so
// far.
TEST_F(FeatureUsageTest, FirstReportAtFiveCountedSecondsThenEvery300) {
  auto usage = make();
  std::vector<CadenceRow> rows = {
      {100, 0, std::nullopt},  // the first tick of a use counts nothing
      {101, 0, std::nullopt}, {102, 0, std::nullopt}, {103, 0, std::nullopt}, {104, 0, std::nullopt},
      {105, 1, std::nullopt},  // 5 counted seconds: first report, no duration
  };
  // Ticks 106 through 404 send nothing more.
  for (double t = 106; t < 405; t += 1) rows.push_back({t, 1, std::nullopt});
  rows.push_back({405, 2, 305});
  for (const auto& row : rows) {
    usage.tick(Feature::mirror, session, NetworkRoute::local, row.now);
    ASSERT_EQ(reports.size(), row.reports) << row.now;
    if (!reports.empty()) {
      const Json& r = reports.back();
      EXPECT_EQ(r.contains("duration_s") ? std::optional<std::int64_t>(r["duration_s"]) : std::nullopt,
                row.last_duration)
          << row.now;
    }
  }
  // The first report carries no duration_s.
  const Json& first = reports.front();
  EXPECT_EQ(keysOf(first), (std::set<std::string>{"id", "install_id", "session_id", "platform", "app_version",
                                                   "feature", "route"}));
  EXPECT_EQ(first["feature"], "mirror");
  EXPECT_EQ(first["session_id"], session.text());
  EXPECT_EQ(first["platform"], "macos");
  EXPECT_EQ(first["route"], "local");
  // Later reports of the same use keep the first report's id.
  EXPECT_EQ(reports.back()["id"], first["id"]);
}

// Each tick counts at most 5 s, and time going back or a stalled clock counts 0. A NaN or infinite
// tick counts nothing and does not become the time the next tick counts from: {0, NaN, 4, 5}
// counts 4 + 1 = 5, and {0, inf, 3, 8} counts 3 + 5 = 8. A use that never reached its first report
// sends nothing on finish either.
TEST_F(FeatureUsageTest, TicksAreClampedToFiveSeconds) {
  const struct {
    const char* name;
    std::vector<double> ticks;
    std::size_t reports;
    std::optional<std::int64_t> final_duration;  // after finish()
  } rows[] = {
      {"a 60 s gap counts 5", {0, 60}, 1, 5},
      {"time going back counts 0", {0, 4, 2, 2.5}, 0, std::nullopt},
      {"a stalled clock counts 0", {0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},
      {"not a number counts 0", {0, std::numeric_limits<double>::quiet_NaN(), 4, 5}, 1, 5},
      {"infinity counts 0", {0, std::numeric_limits<double>::infinity(), 3, 8}, 1, 8},
      {"4 counted seconds send nothing", {0, 1, 2, 3, 4}, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    reports.clear();
    auto usage = make();
    // With no route given, the closing report has no route key.
    for (const double t : row.ticks) usage.tick(Feature::extra_screen, session, std::nullopt, t);
    EXPECT_EQ(reports.size(), row.reports) << row.name;
    // For a use that has already reported, finish sends a closing report carrying duration_s.
    usage.finish();
    if (row.final_duration) {
      ASSERT_EQ(reports.size(), row.reports + 1) << row.name;
      EXPECT_EQ(reports.back()["duration_s"], *row.final_duration) << row.name;
      EXPECT_FALSE(reports.back().contains("route")) << row.name;
    } else {
      EXPECT_EQ(reports.size(), row.reports) << row.name;
    }
  }
}

// Switching feature ends the mirror use at 4 counted seconds, and the new feature's first tick
// counts nothing, so no report is ever sent.
TEST_F(FeatureUsageTest, FourSecondsThenAnotherFeatureSendsNothing) {
  auto usage = make();
  for (double t = 0; t <= 4; t += 1) usage.tick(Feature::mirror, session, std::nullopt, t);
  usage.tick(Feature::locked_away, session, std::nullopt, 5);
  usage.finish();
  EXPECT_TRUE(reports.empty());
}

// A change of route keeps the same use. By t = 5, 5 seconds are counted, at most 1 of them on
// relay, so the first report names internet; the closing report keeps the id and counts all 6
// seconds.
TEST_F(FeatureUsageTest, RouteChangeKeepsTheUseAndReportsTheBusiestRoute) {
  auto usage = make();
  usage.tick(Feature::mirror, session, NetworkRoute::relay, 0);
  usage.tick(Feature::mirror, session, NetworkRoute::relay, 1);
  for (double t = 2; t <= 6; t += 1) usage.tick(Feature::mirror, session, NetworkRoute::internet, t);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["route"], "internet");
  usage.finish();
  EXPECT_EQ(reports[1]["id"], reports[0]["id"]);
  EXPECT_EQ(reports[1]["duration_s"], 6);
}

// Ticks 0 through 6 count 6 s. A tick with another session closes the old use with duration 6 and
// the old session_id. The new use's first tick, at 7, counts nothing, so it reaches 5 s at t = 12
// and reports under a new id.
TEST_F(FeatureUsageTest, NewSessionEndsTheOldUseAndStartsAnother) {
  auto usage = make();
  for (double t = 0; t <= 6; t += 1) usage.tick(Feature::mirror, session, std::nullopt, t);
  ASSERT_EQ(reports.size(), 1u);
  const platform::Uuid next = platform::Uuid::random();
  usage.tick(Feature::mirror, next, std::nullopt, 7);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["duration_s"], 6);
  EXPECT_EQ(reports[1]["session_id"], session.text());
  for (double t = 8; t <= 12; t += 1) usage.tick(Feature::mirror, next, std::nullopt, t);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[2]["id"], reports[0]["id"]);
  EXPECT_EQ(reports[2]["session_id"], next.text());
}

// A tick with no feature sends the closing report and ends the use, after which finish has nothing
// to send, however often it is called.
TEST_F(FeatureUsageTest, NilFeatureEndsAReportedUse) {
  auto usage = make();
  for (double t = 0; t <= 5; t += 1) usage.tick(Feature::mirror, session, std::nullopt, t);
  usage.tick(std::nullopt, session, std::nullopt, 6);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["duration_s"], 5);
  EXPECT_FALSE(usage.has_current_use());
  usage.finish();
  usage.finish();
  EXPECT_EQ(reports.size(), 2u);
}

// While sharing is off, seconds are still counted but nothing is sent. The first tick after opting
// in, at 101 counted seconds, sends the first report, and the 300-second period counts from it, so
// the next report comes at t = 401 with duration_s 401.
TEST_F(FeatureUsageTest, OptInSwitchedOnLaterStartsThePeriodFromTheFirstReport) {
  defaults.set(ConnectionMetrics::sharing_key, false);
  auto usage = make();
  double t = 0;
  for (; t <= 100; t += 1) usage.tick(Feature::mirror, session, std::nullopt, t);
  EXPECT_TRUE(reports.empty());
  defaults.set(ConnectionMetrics::sharing_key, true);
  usage.tick(Feature::mirror, session, std::nullopt, t);  // 101 counted seconds
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].contains("duration_s"));
  for (t += 1; t < 401; t += 1) usage.tick(Feature::mirror, session, std::nullopt, t);
  EXPECT_EQ(reports.size(), 1u);
  usage.tick(Feature::mirror, session, std::nullopt, t);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["duration_s"], 401);
}

}  // namespace
}  // namespace kv::backend
