/*
 * Checks UpdateGate with a fetch that answers in process: the gate builds the policy URL and
 * defaults key from the platform, applies a cached policy at creation, and on refresh compares the
 * fetched minimum_build with the app's build to publish is_required and message. Only a 200 answer
 * with an integer minimum_build is applied and cached as its exact bytes; any other answer or a
 * failed fetch leaves both values and the cache as they were. The fixture's fetch answers at once
 * from a queue, so every refresh needs one queued answer and has applied it by the time refresh
 * returns.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/update_gate.h"

namespace kv::backend {
namespace {

using platform::FakeDefaults;

class UpdateGateTest : public ::testing::Test {
 protected:
  // A fetch that answers from a queue, at once.
  UpdateGate::Fetch answering() {
    return [this](const std::string& url, UpdateGate::FetchCompletion done) {
      fetched.push_back(url);
      auto [status, body] = answers.front();
      answers.pop_front();
      done(nullptr, bytesOf(body), status);
    };
  }
  std::unique_ptr<UpdateGate> make(std::optional<std::int64_t> build) {
    ServiceConfig config;
    // The service URL is given as wss; the policy URL is built with https, as the next case shows.
    config.service_url = "wss://service.test";
    return std::make_unique<UpdateGate>("macos", build, defaults, answering(), config);
  }

  FakeDefaults defaults;
  std::deque<std::pair<int, std::string>> answers;
  std::vector<std::string> fetched;
};

// The host and the platform name are carried from the service URL into the policy URL, and the
// platform name into the storage key; before any policy arrives, nothing is required and there is
// no message.
TEST_F(UpdateGateTest, UrlAndStorageKeyNameThePlatform) {
  auto gate = make(1);
  EXPECT_EQ(gate->url(), "https://service.test/v1/app/update-policy?platform=macos");
  EXPECT_EQ(gate->storage_key(), "kestrelvane.update_policy.macos");
  EXPECT_FALSE(gate->is_required.get());
  EXPECT_FALSE(gate->message.get());
}

// An update is required only when build < minimum: 41 against 42 is required, 42 against 42 is
// not. No build is never required, and INT64_MIN against INT64_MAX compares without overflow.
TEST_F(UpdateGateTest, BuildAgainstMinimumTable) {
  const struct {
    std::optional<std::int64_t> build;
    std::int64_t minimum;
    bool required;
  } rows[] = {
      {41, 42, true}, {42, 42, false}, {43, 42, false}, {std::nullopt, 1000000, false},
      {-3, 0, true},  {INT64_MIN, INT64_MAX, true},
  };
  for (const auto& row : rows) {
    auto gate = make(row.build);
    answers.push_back({200, R"({"minimum_build":)" + std::to_string(row.minimum) + "}"});
    gate->refresh();
    EXPECT_EQ(gate->is_required.get(), row.required) << row.minimum;
  }
}

// The requirement is worked out again on each refresh: build 43 against 44 is required, and a
// later minimum of 42 clears it.
TEST_F(UpdateGateTest, HigherBuildClearsAnEarlierRequirement) {
  auto gate = make(43);
  answers.push_back({200, R"({"minimum_build":44})"});
  answers.push_back({200, R"({"minimum_build":42})"});
  gate->refresh();
  EXPECT_TRUE(gate->is_required.get());
  gate->refresh();
  EXPECT_FALSE(gate->is_required.get());
}

// An optional sign followed by ASCII digits is accepted, leading zeros included, within the int64
// range. Spaces, decimals, hex, a sign alone or doubled, non-ASCII digits and one past INT64_MAX
// give nothing.
TEST_F(UpdateGateTest, BuildNumberTextTable) {
  const struct {
    const char* text;
    std::optional<std::int64_t> build;
  } rows[] = {
      {"57", 57}, {"+7", 7}, {"-3", -3}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"1.4", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"+", std::nullopt}, {"+-7", std::nullopt}, {"0x1A", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an ASCII one
  };
  for (const auto& row : rows) EXPECT_EQ(UpdateGate::parseBuildNumber(row.text), row.build) << row.text;
}

// A cached policy applies at construction with no fetch made.
TEST_F(UpdateGateTest, CachedPolicyAppliesAtCreation) {
  defaults.set("kestrelvane.update_policy.macos", bytesOf(R"({"minimum_build":50,"message":"Update now"})"));
  auto gate = make(49);
  EXPECT_TRUE(gate->is_required.get());
  EXPECT_EQ(gate->message.get(), "Update now");
  EXPECT_TRUE(fetched.empty());
}

// A cached body whose minimum_build is a string applies nothing, and it is not removed.
TEST_F(UpdateGateTest, UndecodableCacheIsIgnoredAndKept) {
  defaults.set("kestrelvane.update_policy.macos", bytesOf(R"({"minimum_build":"50"})"));
  auto gate = make(1);
  EXPECT_FALSE(gate->is_required.get());
  EXPECT_EQ(defaults.data("kestrelvane.update_policy.macos"), bytesOf(R"({"minimum_build":"50"})"));
}

// One row per answer. Only an integer minimum_build with status 200 is applied, and extra keys and
// spacing are allowed; decimals, strings, a missing field, another status or status 0 apply
// nothing and cache nothing.
TEST_F(UpdateGateTest, OnlyA200WithAPolicyIsCachedAndApplied) {
  const struct {
    int status;
    const char* body;
    bool applied;
  } rows[] = {
      {200, R"({ "message" : "Hi",  "minimum_build": 99, "extra": [1] })", true},
      {200, R"({"minimum_build":"99"})", false},
      {200, R"({"minimum_build":99.5})", false},
      {200, R"({"message":"Hi"})", false},
      {200, "not json", false},
      {201, R"({"minimum_build":99})", false},
      {204, R"({"minimum_build":99})", false},
      {304, R"({"minimum_build":99})", false},
      {500, R"({"minimum_build":99})", false},
      {0, R"({"minimum_build":99})", false},
  };
  for (const auto& row : rows) {
    // The cache is cleared so each row starts with none.
    defaults.remove("kestrelvane.update_policy.macos");
    auto gate = make(1);
    answers.push_back({row.status, row.body});
    gate->refresh();
    EXPECT_EQ(gate->is_required.get(), row.applied) << row.status << " " << row.body;
    const auto cached = defaults.data(gate->storage_key());
    EXPECT_EQ(cached.has_value(), row.applied) << row.status << " " << row.body;
    if (cached) {
      EXPECT_EQ(textOf(*cached), row.body);  // byte for byte
    }
  }
}

TEST_F(UpdateGateTest, FailedFetchChangesNothing) {
  defaults.set("kestrelvane.update_policy.macos", bytesOf(R"({"minimum_build":50})"));
  auto gate = make(49);
  ServiceConfig config;
  // This fetch fails at once with a NetworkError; refresh still calls its completion, and the
  // requirement read from the cache at creation stays in force.
  UpdateGate failing("macos", 49, defaults,
                     [](const std::string&, UpdateGate::FetchCompletion done) {
                       done(std::make_exception_ptr(NetworkError("offline")), {}, 0);
                     },
                     config);
  bool done = false;
  failing.refresh([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(failing.is_required.get());
  EXPECT_EQ(defaults.data("kestrelvane.update_policy.macos"), bytesOf(R"({"minimum_build":50})"));
}

// A repeated answer publishes nothing. An answer without message publishes an empty message, while
// is_required, unchanged at true, is not published again.
TEST_F(UpdateGateTest, RepeatedPolicyPublishesOnceAndAMissingMessageClearsIt) {
  auto gate = make(41);
  std::vector<bool> required;
  std::vector<std::optional<std::string>> messages;
  auto a = gate->is_required.subscribe([&](bool value) { required.push_back(value); });
  auto b = gate->message.subscribe([&](const auto& value) { messages.push_back(value); });
  answers.push_back({200, R"({"minimum_build":42,"message":"Please update"})"});
  answers.push_back({200, R"({"minimum_build":42,"message":"Please update"})"});
  answers.push_back({200, R"({"minimum_build":42})"});
  gate->refresh();
  gate->refresh();
  EXPECT_EQ(required, (std::vector<bool>{true}));
  EXPECT_EQ(messages, (std::vector<std::optional<std::string>>{"Please update"}));
  gate->refresh();
  EXPECT_EQ(messages, (std::vector<std::optional<std::string>>{"Please update", std::nullopt}));
  EXPECT_EQ(required.size(), 1u);
}

// message is published whether or not an update is required.
TEST_F(UpdateGateTest, MessageIsSetEvenWhenNoUpdateIsRequired) {
  auto gate = make(100);
  answers.push_back({200, R"({"minimum_build":42,"message":"New features await"})"});
  gate->refresh();
  EXPECT_FALSE(gate->is_required.get());
  EXPECT_EQ(gate->message.get(), "New features await");
}

// The fetch holds its completion; once the gate is destroyed, calling it caches nothing.
TEST_F(UpdateGateTest, AnswerAfterTheGateIsGoneIsDropped) {
  UpdateGate::FetchCompletion later;
  ServiceConfig config;
  auto gate = std::make_unique<UpdateGate>(
      "macos", 1, defaults, [&](const std::string&, UpdateGate::FetchCompletion done) { later = std::move(done); }, config);
  gate->refresh();
  gate.reset();
  later(nullptr, bytesOf(R"({"minimum_build":5})"), 200);
  EXPECT_FALSE(defaults.data("kestrelvane.update_policy.macos"));
}

// refreshHourly fetches at once and sends no new fetch while an answer is awaited, even past two
// intervals; the next fetch comes kRefreshInterval after each answer, a failure included, and
// destroying the gate removes the timer.
TEST_F(UpdateGateTest, TheHourlyRefreshCountsFromEachAnswerAndEndsWithTheGate) {
  platform::ManualRunLoop loop;
  std::vector<UpdateGate::FetchCompletion> asked;
  ServiceConfig config;
  const auto ask = [&](const std::string&, UpdateGate::FetchCompletion done) { asked.push_back(std::move(done)); };
  auto gate = std::make_unique<UpdateGate>("macos", 1, defaults, ask, config);
  gate->refreshHourly(loop);
  ASSERT_EQ(asked.size(), 1u);  // at once
  loop.advance(2 * UpdateGate::kRefreshInterval);
  EXPECT_EQ(asked.size(), 1u);  // nothing more while the answer is awaited

  // The failure arrives at 2 × kRefreshInterval, so the next fetch is due at 3 × kRefreshInterval:
  // one second short of it, nothing is sent.
  asked[0](std::make_exception_ptr(std::runtime_error("offline")), {}, 0);  // a failure keeps the schedule
  loop.advance(UpdateGate::kRefreshInterval - 1);
  EXPECT_EQ(asked.size(), 1u);
  loop.advance(1);
  ASSERT_EQ(asked.size(), 2u);
  asked[1](nullptr, bytesOf(R"({"minimum_build":5})"), 200);
  EXPECT_TRUE(gate->is_required.get());
  // After the answer, one timer waits for the next fetch.
  EXPECT_EQ(loop.pendingTimerCount(), 1u);

  gate.reset();
  EXPECT_EQ(loop.pendingTimerCount(), 0u);
  loop.advance(2 * UpdateGate::kRefreshInterval);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace kv::backend
