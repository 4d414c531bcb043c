// Opt-in telemetry against the stand-in: nothing leaves the machine while the switch is off;
// with it on, the service receives both reports with their exact key sets.

#include <set>
#include <utility>

#include "transport/backend/connection_metrics.h"
#include "transport/backend/feature_usage.h"
#include "transport/backend/tests/standin_test.h"

namespace kv::backend {
namespace {

using core::Json;
using signalling::NetworkRoute;
using testing_support::StandInTest;

// Counts what goes through to the real client, so a test can tell that nothing was sent.
class CountingHttpClient : public HttpClient {
 public:
  // Holds a reference, so the wrapped client must outlive this object.
  explicit CountingHttpClient(HttpClient& inner) : inner_(inner) {}
  // The count and the copy into last are taken before the request is moved on. They record the
  // call even if the inner client fails.
  void send(HttpRequest request, Completion completion) override {
    ++sent;
    last = request;
    inner_.send(std::move(request), std::move(completion));
  }
  int sent = 0;
  HttpRequest last;

 private:
  HttpClient& inner_;
};

// A set makes the comparison ignore key order and values.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

class Telemetry : public StandInTest {
 protected:
  // Reads the tenant's received reports of one kind, such as "connection" or "feature", from a
  // fresh state fetch.
  Json received(const char* kind) { return standin.state(loop, tenant)["telemetry"][kind]; }

  // Declared in the derived class, so the base's http already exists when this wraps it.
  CountingHttpClient counting{http};
};

// Runs twice: first with the sharing key never written, then with it explicitly false. Nothing may
// be sent in either case.
TEST_F(Telemetry, NothingIsSentWhileSharingIsOff) {
  for (const bool answered : {false, true}) {
    if (answered) defaults.set(ConnectionMetrics::sharing_key, false);
    const auto sender = httpTelemetrySender(counting, config);
    ConnectionMetrics metrics(loop, defaults, sender);
    metrics.markFirstFrame();
    metrics.sample(NetworkRoute::local, 12, 60);
    metrics.finish(ConnectionMetrics::Outcome::connected, std::nullopt, "macos");
    FeatureUsage usage("macos", defaults, sender);
    const auto session = platform::Uuid::random();
    // 401 ticks cover t = 0 through 400, long enough that any report would have been produced.
    for (double t = 0; t <= 400; t += 1) usage.tick(FeatureUsage::Feature::mirror, session, NetworkRoute::local, t);
    usage.finish();
  }
  EXPECT_EQ(counting.sent, 0);
  EXPECT_TRUE(received("connection").empty());
  EXPECT_TRUE(received("feature").empty());
}

TEST_F(Telemetry, ServiceReceivesTheExactKeySetsOfBothReports) {
  defaults.set(ConnectionMetrics::sharing_key, true);
  const auto sender = httpTelemetrySender(counting, config);

  // A report finished with no frame, samples or diagnosis carries only the nine base keys checked
  // below.
  ConnectionMetrics bare(loop, defaults, sender);
  bare.finish(ConnectionMetrics::Outcome::cancelled, std::nullopt, "macos");
  ASSERT_TRUE(pumpUntil([&] { return received("connection").size() == 1; }));
  EXPECT_EQ(counting.last.url, config.serviceURL("v1/telemetry/connection"));
  EXPECT_EQ(counting.last.timeout_seconds, 15);
  EXPECT_EQ(counting.last.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));

  ConnectionMetrics full(loop, defaults, sender);
  // Advancing 0.5 s before the first frame gives setup_ms 500. The later 3 s advance gives
  // duration_s 3.
  loop.advance(0.5);
  full.markFirstFrame();
  full.sample(NetworkRoute::relay, 80, 30);
  full.noteNetworkSwitch();
  full.update(signalling::NetworkDiagnosis{signalling::NetworkReport{"cellular", true, true, "unknown", std::nullopt},
                                          signalling::NetworkReport{"wifi", true, false, "varies", "Mac"}, false});
  loop.advance(3);
  full.finish(ConnectionMetrics::Outcome::failed, ConnectionMetrics::failureCode("Relay connection closed"), "ios");
  ASSERT_TRUE(pumpUntil([&] { return received("connection").size() == 2; }));

  const Json connection = received("connection");
  EXPECT_EQ(keysOf(connection[0]), (std::set<std::string>{"id", "install_id", "platform", "app_version", "outcome",
                                                           "local_s", "internet_s", "relay_s", "network_switches"}));
  EXPECT_EQ(keysOf(connection[1]),
            (std::set<std::string>{"id", "install_id", "platform", "app_version", "outcome", "local_s", "internet_s",
                                   "relay_s", "network_switches", "failure", "setup_ms", "duration_s", "route",
                                   "rtt_median_ms", "rtt_p90_ms", "fps_median", "viewer_interface", "viewer_outlook",
                                   "mac_interface", "mac_outlook"}));
  // failureCode maps "Relay connection closed" to "signaling_closed".
  EXPECT_EQ(connection[1]["failure"], "signaling_closed");
  EXPECT_EQ(connection[1]["setup_ms"], 500);
  EXPECT_EQ(connection[1]["duration_s"], 3);
  EXPECT_EQ(connection[1]["viewer_outlook"], "good");
  EXPECT_EQ(connection[1]["mac_outlook"], "strict");
  // Both reports read the same defaults, so they share one install_id.
  EXPECT_EQ(connection[1]["install_id"], connection[0]["install_id"]);
  EXPECT_EQ(connection[1]["app_version"], telemetryAppVersion());

  FeatureUsage usage("macos", defaults, sender);
  const auto session = platform::Uuid::random();
  // Six ticks at t = 0 through 5 give duration_s 5. finish() yields two feature reports: one
  // without duration_s and one with it.
  for (double t = 0; t <= 5; t += 1) usage.tick(FeatureUsage::Feature::locked_away, session, NetworkRoute::internet, t);
  usage.finish();
  ASSERT_TRUE(pumpUntil([&] { return received("feature").size() == 2; }));
  // The two reports go out as separate requests, so the service may see them in either order.
  Json feature = received("feature");
  // The swap puts the report without duration_s first.
  if (feature[0].contains("duration_s")) std::swap(feature[0], feature[1]);
  EXPECT_EQ(keysOf(feature[0]), (std::set<std::string>{"id", "install_id", "session_id", "platform", "app_version",
                                                        "feature", "route"}));
  EXPECT_EQ(keysOf(feature[1]), (std::set<std::string>{"id", "install_id", "session_id", "platform", "app_version",
                                                        "feature", "route", "duration_s"}));
  EXPECT_EQ(feature[1]["feature"], "locked_away");
  EXPECT_EQ(feature[1]["duration_s"], 5);
  EXPECT_EQ(feature[1]["install_id"], connection[0]["install_id"]);
  // The duration report is the last request sent.
  EXPECT_EQ(counting.last.url, config.serviceURL("v1/telemetry/feature"));
}

TEST_F(Telemetry, ErrorAnswersAreIgnoredAndNothingIsRetried) {
  defaults.set(ConnectionMetrics::sharing_key, true);
  // Scripts the connection endpoint to answer 500 with an empty body.
  standin.script(loop, tenant, Json{{"path", "v1/telemetry/connection"}, {"status", 500}, {"raw", ""}});
  ConnectionMetrics metrics(loop, defaults, httpTelemetrySender(counting, config));
  metrics.finish(ConnectionMetrics::Outcome::connected, std::nullopt, "macos");
  ASSERT_TRUE(pumpUntil([&] { return standin.requests(loop, tenant, "v1/telemetry/connection").size() == 1; }));
  // Advancing an hour of loop time fires any retry timer that may have been scheduled. The count
  // still being 1 shows that none was.
  loop.advance(3600);
  pumpBriefly();
  EXPECT_EQ(counting.sent, 1);
}

}  // namespace
}  // namespace kv::backend
