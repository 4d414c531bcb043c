// The update gate against the stand-in's update-policy endpoint.

#include "transport/backend/tests/standin_test.h"
#include "transport/backend/update_gate.h"

namespace kv::backend {
namespace {

using core::Json;
using testing_support::StandInTest;

// Drives UpdateGate over HTTP against the standin's scripted update-policy endpoint; defaults,
// http, config, loop and tenant come from StandInTest.
class UpdateGateOverNetwork : public StandInTest {
 protected:
  // build is the app's build number, or nothing when it could not be read.
  std::unique_ptr<UpdateGate> make(std::optional<std::int64_t> build) {
    return std::make_unique<UpdateGate>("macos", build, defaults, UpdateGate::httpFetch(http), config);
  }
  // Here refresh completes asynchronously, so the loop is pumped until its completion runs; the
  // assertion fails if pumpUntil gives up.
  void refresh(UpdateGate& gate) {
    bool done = false;
    gate.refresh([&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
  }
  // Scripts the standin's next answer on the update-policy path for this tenant, with this status
  // and raw body text.
  void answerNext(int status, const std::string& raw) {
    standin.script(loop, tenant, Json{{"path", "v1/app/update-policy"}, {"status", status}, {"raw", raw}});
  }
};

TEST_F(UpdateGateOverNetwork, Build41AgainstMinimum42IsRequiredAndTheBodyIsCachedByteForByte) {
  auto gate = make(41);
  // Odd spacing and an extra key show that the cache keeps the exact bytes received, not a
  // rewritten form.
  const std::string body = "{ \"minimum_build\" : 42,\n  \"message\": \"Update Kestrelvane\", \"z\": 1 }";
  answerNext(200, body);
  refresh(*gate);
  EXPECT_TRUE(gate->is_required.get());
  EXPECT_EQ(gate->message.get(), "Update Kestrelvane");
  EXPECT_EQ(defaults.data("kestrelvane.update_policy.macos"), bytesOf(body));

  // The standin records one GET whose only query parameter is the platform.
  const Json sent = standin.requests(loop, tenant, "v1/app/update-policy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["query"], (Json{{"platform", "macos"}}));

  // The next launch knows before any answer.
  auto next_launch = make(41);
  EXPECT_TRUE(next_launch->is_required.get());
}

// Once a good 200 is cached, no later answer (another status, a string minimum_build, or a body
// that is not JSON) replaces the cached body or the requirement.
TEST_F(UpdateGateOverNetwork, OnlyA200Caches) {
  auto gate = make(41);
  const std::string good = R"({"minimum_build":42})";
  answerNext(200, good);
  refresh(*gate);
  const struct {
    int status;
    std::string body;
  } rows[] = {{204, ""}, {304, ""}, {500, R"({"minimum_build":1})"}, {201, R"({"minimum_build":1})"},
              {200, R"({"minimum_build":"1"})"}, {200, "<html>"}};
  for (const auto& row : rows) {
    answerNext(row.status, row.body);
    refresh(*gate);
    EXPECT_TRUE(gate->is_required.get()) << row.status << " " << row.body;
    EXPECT_EQ(defaults.data("kestrelvane.update_policy.macos"), bytesOf(good)) << row.status << " " << row.body;
  }
}

// parseBuildNumber gives nothing for each of these texts, and a gate with no build never requires
// an update, even against a minimum of a million.
TEST_F(UpdateGateOverNetwork, UnparsableBuildNeverRequires) {
  for (const char* text : {"1.4", "", "12a"}) {
    auto gate = make(UpdateGate::parseBuildNumber(text));
    answerNext(200, R"({"minimum_build":1000000})");
    refresh(*gate);
    EXPECT_FALSE(gate->is_required.get()) << text;
  }
}

// Three identical answers publish each value once, so subscribers hear only changes.
TEST_F(UpdateGateOverNetwork, RepeatedIdenticalPolicyPublishesOnce) {
  auto gate = make(41);
  int required_publications = 0, message_publications = 0;
  auto a = gate->is_required.subscribe([&](bool) { ++required_publications; });
  auto b = gate->message.subscribe([&](const auto&) { ++message_publications; });
  for (int i = 0; i < 3; ++i) {
    answerNext(200, R"({"minimum_build":42,"message":"Please update"})");
    refresh(*gate);
  }
  EXPECT_EQ(required_publications, 1);
  EXPECT_EQ(message_publications, 1);
}

// With the service unreachable, refresh still completes, and the cached policy stays applied and
// stored.
TEST_F(UpdateGateOverNetwork, NoAnswerChangesNothing) {
  config = standin.unreachableConfig();
  defaults.set("kestrelvane.update_policy.macos", bytesOf(R"({"minimum_build":42})"));
  auto gate = make(41);
  refresh(*gate);
  EXPECT_TRUE(gate->is_required.get());
  EXPECT_EQ(defaults.data("kestrelvane.update_policy.macos"), bytesOf(R"({"minimum_build":42})"));
}

}  // namespace
}  // namespace kv::backend
