#include "app/shell/update_controller_feed.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/fake_http_client.h"

namespace kv::shell {
namespace {

using Outcome = FeedUpdateController::Outcome;

class FeedUpdateControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<FeedUpdateController> make(std::optional<std::int64_t> build = 57) {
    auto controller = std::make_unique<FeedUpdateController>(loop, http, defaults, "https://127.0.0.1:9/feed", build);
    controller->on_result = [this](const FeedUpdateController::Result& result) { results.push_back(result); };
    return controller;
  }

  platform::ManualRunLoop loop;
  backend::FakeHttpClient http;
  platform::FakeDefaults defaults;
  std::vector<FeedUpdateController::Result> results;
};

TEST_F(FeedUpdateControllerTest, AUserCheckReportsEveryOutcomeAndRecordsTheDate) {
  auto controller = make();
  EXPECT_TRUE(controller->can_check_for_updates.get());
  EXPECT_FALSE(controller->lastUpdateCheckDate());
  struct Case {
    int status;
    std::string body;
    Outcome outcome;
  };
  for (const Case& c : {Case{200, R"({"version":"0.2.0","build":58,"download_url":"https://x/mac"})", Outcome::update_available},
                        Case{200, R"({"version":"0.1.0","build":57,"download_url":"https://x/mac"})", Outcome::up_to_date},
                        Case{200, R"({"version":"0.1.0"})", Outcome::failed}, Case{503, "", Outcome::failed}}) {
    results.clear();
    controller->checkForUpdates();
    EXPECT_FALSE(controller->can_check_for_updates.get());
    controller->checkForUpdates();  // one at a time
    ASSERT_EQ(http.pendingCount(), 1u);
    EXPECT_EQ(http.pendingRequest().method, "GET");
    EXPECT_EQ(http.pendingRequest().url, "https://127.0.0.1:9/feed");
    http.respond(c.status, c.body);
    EXPECT_TRUE(controller->can_check_for_updates.get());
    ASSERT_EQ(results.size(), 1u) << c.body;
    EXPECT_EQ(results[0].outcome, c.outcome) << c.body;
  }
  EXPECT_EQ(controller->lastUpdateCheckDate(), loop.now());  // the last good answer's
  http.fail();
}

TEST_F(FeedUpdateControllerTest, AutomaticChecksRunWhenDueAndReportOnlyNewerReleases) {
  auto controller = make();
  EXPECT_FALSE(controller->automaticallyChecksForUpdates());
  loop.advance(0);
  EXPECT_EQ(http.pendingCount(), 0u);  // off by default

  controller->setAutomaticallyChecksForUpdates(true);
  EXPECT_EQ(defaults.boolean(FeedUpdateController::kAutomaticKey), true);
  loop.advance(0);
  ASSERT_EQ(http.pendingCount(), 1u);  // never checked: due now
  http.respond(200, R"({"version":"0.1.0","build":57,"download_url":"https://x/mac"})");
  EXPECT_TRUE(results.empty());  // nothing new: no window

  loop.advance(FeedUpdateController::kCheckInterval - 1);
  EXPECT_EQ(http.pendingCount(), 0u);
  loop.setNow(loop.now().adding(FeedUpdateController::kCheckInterval));
  loop.advance(2);
  ASSERT_EQ(http.pendingCount(), 1u);
  http.respond(200, R"({"version":"0.3.0","build":60,"download_url":"https://x/mac"})");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::update_available);
  EXPECT_EQ(results[0].release->version, "0.3.0");

  controller->setAutomaticallyChecksForUpdates(false);
  loop.setNow(loop.now().adding(10 * FeedUpdateController::kCheckInterval));
  loop.advance(10 * FeedUpdateController::kCheckInterval);
  EXPECT_EQ(http.pendingCount(), 0u);
}

TEST_F(FeedUpdateControllerTest, ARecentCheckFromAnEarlierRunDefersTheFirstAutomaticOne) {
  defaults.set(FeedUpdateController::kAutomaticKey, true);
  defaults.set(FeedUpdateController::kLastCheckKey, loop.now().adding(-3600));
  auto controller = make();
  loop.advance(FeedUpdateController::kCheckInterval - 3600 - 1);
  EXPECT_EQ(http.pendingCount(), 0u);
  loop.advance(2);
  EXPECT_EQ(http.pendingCount(), 1u);
}

TEST(FeedUpdateControllerFeed, ReadsReleasesAndTheFeedAddress) {
  EXPECT_EQ(parseRelease(R"({"version":"1.4","build":212,"download_url":"https://k/mac"})"),
            (Release{"1.4", 212, "https://k/mac"}));
  for (const char* body : {"", "[]", R"({"version":1,"build":2,"download_url":"u"})", R"({"version":"1","build":"2","download_url":"u"})",
                           R"({"version":"1","build":2.5,"download_url":"u"})",
                           R"({"version":"1","build":18446744073709551615,"download_url":"u"})", "{"}) {
    EXPECT_FALSE(parseRelease(body)) << body;
  }
  // The feed's bytes come from the network: a whole release nested past the reader's limit is refused.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_FALSE(parseRelease(R"({"version":"1.4","build":212,"download_url":"u","notes":)" + deep + "}"));
  backend::ServiceConfig config;
  config.service_url = "wss://127.0.0.1:4000/t/x";
  unsetenv("KV_UPDATE_FEED_URL");
  EXPECT_EQ(FeedUpdateController::feedUrl(config), "https://127.0.0.1:4000/t/x/v1/app/releases?platform=linux");
  setenv("KV_UPDATE_FEED_URL", "none", 1);
  EXPECT_FALSE(FeedUpdateController::feedUrl(config));
  setenv("KV_UPDATE_FEED_URL", "https://feed.example/app.json", 1);
  EXPECT_EQ(FeedUpdateController::feedUrl(config), "https://feed.example/app.json");
  unsetenv("KV_UPDATE_FEED_URL");
}

}  // namespace
}  // namespace kv::shell
