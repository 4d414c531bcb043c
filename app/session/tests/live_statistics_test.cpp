// The live figures on their own: the frame rate measured per second, and a statistics summary
// read into size, round trip, route and rate, with garbage counted as missing, and the figures
// of no session once it ends.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/session/live_statistics.h"
#include "app/session/session_texts.h"

namespace kv::session {
namespace {

struct Heard {
  std::vector<double> fps;
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  std::vector<std::optional<std::int64_t>> round_trips;
  std::vector<std::pair<signalling::NetworkRoute, std::string>> routes;
  std::vector<std::string> no_routes;  // the texts heard with no route
  std::vector<double> rates;
};

LiveStatistics::Hooks hooksInto(Heard& heard) {
  LiveStatistics::Hooks hooks;
  hooks.captured_fps = [&heard](double fps) { heard.fps.push_back(fps); };
  hooks.encoded_size = [&heard](std::int64_t w, std::int64_t h) { heard.sizes.emplace_back(w, h); };
  hooks.round_trip_ms = [&heard](std::optional<std::int64_t> ms) { heard.round_trips.push_back(ms); };
  hooks.route = [&heard](std::optional<signalling::NetworkRoute> route, const char* text) {
    if (route) {
      heard.routes.emplace_back(*route, text);
    } else {
      heard.no_routes.emplace_back(text);
    }
  };
  hooks.network_mbps = [&heard](double mbps) { heard.rates.push_back(mbps); };
  return hooks;
}

TEST(LiveStatisticsTest, FramesAreMeasuredOnceASecondAtMost) {
  Heard heard;
  LiveStatistics statistics(100, hooksInto(heard));
  for (int i = 0; i < 45; ++i) statistics.countFrame();
  EXPECT_FALSE(statistics.measure(100.75));
  EXPECT_TRUE(heard.fps.empty());
  EXPECT_TRUE(statistics.measure(101.5));
  EXPECT_EQ(heard.fps, std::vector<double>{30});
  EXPECT_EQ(statistics.state().capture_count, 0);
  EXPECT_FALSE(statistics.measure(102));  // counted from the last measurement
  EXPECT_TRUE(statistics.measure(102.5));
  EXPECT_EQ(heard.fps.back(), 0);
}

TEST(LiveStatisticsTest, EachFigureIsReadOrCountsAsMissing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::map<std::string, double> summary;
    std::pair<std::int64_t, std::int64_t> size;
    std::vector<std::optional<std::int64_t>> round_trips;
  };
  const std::vector<Row> rows = {
      {"all there", {{"outbound_width", 1920}, {"outbound_height", 1080}, {"rtt_seconds", 0.0234}}, {1920, 1080}, {23}},
      {"nothing", {}, {0, 0}, {}},
      {"not numbers", {{"outbound_width", nan}, {"outbound_height", inf}, {"rtt_seconds", nan}}, {0, 0}, {}},
      {"out of range", {{"outbound_width", -1}, {"outbound_height", 2e6}, {"rtt_seconds", 3601}}, {0, 0}, {}},
  };
  for (const auto& row : rows) {
    Heard heard;
    LiveStatistics statistics(0, hooksInto(heard));
    statistics.take(row.summary, 1, false);
    ASSERT_EQ(heard.sizes.size(), 1u) << row.name;
    EXPECT_EQ(heard.sizes[0], row.size) << row.name;
    EXPECT_EQ(heard.round_trips, row.round_trips) << row.name;
    EXPECT_TRUE(heard.routes.empty()) << row.name;
    EXPECT_TRUE(heard.rates.empty()) << row.name;
  }
}

TEST(LiveStatisticsTest, TheRouteIsNamedUnlessThePeerIsRerouting) {
  Heard heard;
  LiveStatistics statistics(0, hooksInto(heard));
  for (const double kind : {0.0, 1.0, 2.0, 7.0}) statistics.take({{"route_kind", kind}}, 1, false);
  statistics.take({{"route_kind", 0}}, 1, true);
  ASSERT_EQ(heard.routes.size(), 4u);
  EXPECT_EQ(heard.routes[0], std::make_pair(signalling::NetworkRoute::local, std::string(texts::kRouteLocal)));
  EXPECT_EQ(heard.routes[1], std::make_pair(signalling::NetworkRoute::internet, std::string(texts::kRouteInternet)));
  EXPECT_EQ(heard.routes[2], std::make_pair(signalling::NetworkRoute::relay, std::string(texts::kRouteRelay)));
  EXPECT_EQ(heard.routes[3].first, signalling::NetworkRoute::relay);
}

TEST(LiveStatisticsTest, TheRateNeedsTwoCountsAndStartsAgainWhenTheCountFalls) {
  Heard heard;
  LiveStatistics statistics(0, hooksInto(heard));
  statistics.take({{"outbound_bytes", 1'000'000}}, 10, false);
  EXPECT_TRUE(heard.rates.empty());
  statistics.take({{"outbound_bytes", 3'000'000}}, 12, false);  // 2 MB in 2 s
  EXPECT_EQ(heard.rates, std::vector<double>{8});
  statistics.take({{"outbound_bytes", 3'500'000}}, 12, false);  // no time passed: no rate
  statistics.take({{"outbound_bytes", 500'000}}, 13, false);    // a new connection
  EXPECT_EQ(heard.rates.size(), 1u);
  statistics.take({{"outbound_bytes", 1'500'000}}, 14, false);
  EXPECT_EQ(heard.rates.back(), 8);

  statistics.reset();
  const auto rates_heard = heard.rates.size();
  statistics.take({{"outbound_bytes", 9'000'000}}, 15, false);
  EXPECT_EQ(heard.rates.size(), rates_heard);  // measured afresh after a reset
  EXPECT_EQ(statistics.state().last_network_sample->bytes, 9'000'000);
}

TEST(LiveStatisticsTest, AResetPublishesTheFiguresOfNoSession) {
  Heard heard;
  LiveStatistics statistics(0, hooksInto(heard));
  for (int i = 0; i < 30; ++i) statistics.countFrame();
  statistics.measure(1);
  statistics.take({{"outbound_width", 1280}, {"outbound_height", 720}, {"rtt_seconds", 0.05}, {"route_kind", 2}}, 1,
                  false);
  statistics.take({{"outbound_bytes", 1'000'000}}, 1, false);
  statistics.take({{"outbound_bytes", 2'000'000}}, 2, false);
  for (int i = 0; i < 5; ++i) statistics.countFrame();

  statistics.reset();
  EXPECT_EQ(heard.fps, (std::vector<double>{30, 0}));
  EXPECT_EQ(heard.sizes.back(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(heard.rates, (std::vector<double>{8, 0}));
  EXPECT_EQ(heard.routes.size(), 1u);
  EXPECT_EQ(heard.no_routes, std::vector<std::string>{""});
  EXPECT_EQ(heard.round_trips, (std::vector<std::optional<std::int64_t>>{50, std::nullopt}));
  EXPECT_EQ(statistics.state().capture_count, 0);
  EXPECT_FALSE(statistics.state().last_network_sample);
}

}  // namespace
}  // namespace kv::session
