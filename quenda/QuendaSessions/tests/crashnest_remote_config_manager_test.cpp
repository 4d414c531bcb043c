// Rollout assignments handed to crash reports.

#include <mutex>

#include <gtest/gtest.h>

#include "quenda/QuendaSessions/crashnest_remote_config_manager.h"

namespace kv::quenda {
namespace {

// Records each persistence write as a (rollouts, report ID) pair and each debug line, in call
// order.
class RecordingPersistence : public QCRPersistenceLog {
 public:
  void updateRolloutsStateToPersistence(const std::string& rollouts, const std::string& reportID) override {
    persisted.emplace_back(rollouts, reportID);
  }
  void debugLog(const std::string& message) override { logs.push_back(message); }
  std::vector<std::pair<std::string, std::string>> persisted;
  std::vector<std::string> logs;
};

// Only the rollout ID, value and version vary. The variant ID is always "variant" and the key is
// always "key".
std::shared_ptr<RolloutAssignment> assignment(std::string id, std::string value = "v", std::int64_t version = 1) {
  return std::make_shared<RolloutAssignment>(RolloutAssignment{std::move(id), "variant", version, "key", std::move(value)});
}

class RolloutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The print sink is static, so each test installs one that appends under the mutex. TearDown
    // clears it so that no later test writes into a destroyed fixture.
    CrashnestRemoteConfigManager::setPrintSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      printed_.push_back(line);
    });
  }
  void TearDown() override { CrashnestRemoteConfigManager::setPrintSink(nullptr); }

  std::shared_ptr<RecordingPersistence> persistence_ = std::make_shared<RecordingPersistence>();
  CrashnestRemoteConfigManager manager_{nullptr, persistence_};
  std::mutex mutex_;
  std::vector<std::string> printed_;
};

TEST_F(RolloutsTest, TheSortedStringHexEncodesEveryText) {
  manager_.updateRolloutsState(
      RolloutsState({std::make_shared<RolloutAssignment>(RolloutAssignment{"r1", "v", 7, "k", "on"})}), "report-1");
  // The getter sorts the keys alphabetically and hex-encodes every string, so "r1" becomes "7231"
  // and "on" becomes "6f6e", while template_version stays the number 7.
  EXPECT_EQ(manager_.getRolloutAssignmentsEncodedJsonString(),
            R"({"rollouts":[{"parameter_key":"6b","parameter_value":"6f6e","rollout_id":"7231","template_version":7,"variant_id":"76"}]})");
  ASSERT_EQ(persistence_->persisted.size(), 1u);
  // The persisted text keeps the same hex values but in field order rollout_id, variant_id,
  // template_version, parameter_key, parameter_value, which differs from the getter's sorted
  // output.
  EXPECT_EQ(persistence_->persisted[0].first,
            R"({"rollouts":[{"rollout_id":"7231","variant_id":"76","template_version":7,"parameter_key":"6b","parameter_value":"6f6e"}]})");
  EXPECT_EQ(persistence_->persisted[0].second, "report-1");
}

TEST_F(RolloutsTest, AnEmptyStateGivesAnEmptyList) {
  manager_.updateRolloutsState(RolloutsState({}), "r");
  EXPECT_EQ(manager_.getRolloutAssignmentsEncodedJsonString(), R"({"rollouts":[]})");
  // Each byte becomes two lowercase hex digits, bytes above 0x7F included, and an empty string
  // stays empty.
  EXPECT_EQ(stringToHexConverterFor(""), "");
  EXPECT_EQ(stringToHexConverterFor("abc"), "616263");
  EXPECT_EQ(stringToHexConverterFor("\xff\x01"), "ff01");
}

TEST_F(RolloutsTest, AtMost128AssignmentsAreKeptAndTheExcessIsLoggedOnce) {
  std::vector<std::shared_ptr<RolloutAssignment>> many;
  for (int i = 0; i < 200; ++i) many.push_back(assignment("r" + std::to_string(i)));
  // Pushing the same shared pointer a second time does not add an entry, so the state holds 200
  // assignments rather than 201.
  many.push_back(many[0]);  // the same object twice counts once
  RolloutsState state(many);
  EXPECT_EQ(state.assignments().size(), 200u);
  manager_.updateRolloutsState(state, "r");
  // Of the 200 assignments, 128 are kept, and exactly one debug line is logged for the excess.
  EXPECT_EQ(manager_.rolloutAssignment().size(), 128u);
  EXPECT_EQ(persistence_->logs,
            (std::vector<std::string>{"Rollouts excess the maximum number of assignments can pass to Crashnest"}));
  // A later state within the limit replaces the kept list and adds no log line.
  manager_.updateRolloutsState(RolloutsState({assignment("a"), assignment("b")}), "r");
  EXPECT_EQ(manager_.rolloutAssignment().size(), 2u);
  EXPECT_EQ(persistence_->logs.size(), 1u);
}

TEST_F(RolloutsTest, LongValuesAreCutOnACopyWithoutSplittingACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Row {
    const char* name;
    std::string value;
    std::string kept;
    bool printed;
  };
  // The length limit counts characters, while the cut keeps at most 256 UTF-16 units. So 255 'a'
  // plus the emoji is 256 characters and stays whole. Adding "b" makes 257 characters, and the cut
  // cannot keep half of the emoji, so it stops at 255 'a'.
  const Row rows[] = {
      {"256 characters stay whole", std::string(256, 'a'), std::string(256, 'a'), false},
      {"257 characters are cut to 256", std::string(257, 'a'), std::string(256, 'a'), true},
      {"256 characters of which one is wide stay whole", std::string(255, 'a') + emoji, std::string(255, 'a') + emoji,
       false},
      {"a cut never ends inside a surrogate pair", std::string(255, 'a') + emoji + "b", std::string(255, 'a'), true},
      {"two-byte letters count as one each", std::string(300, 'x').replace(0, 2, "\xC3\xA9"),
       "\xC3\xA9" + std::string(255, 'x'), true},
  };
  for (const Row& row : rows) {
    printed_.clear();
    auto original = assignment("r", row.value);
    manager_.updateRolloutsState(RolloutsState({original}), "report");
    ASSERT_EQ(manager_.rolloutAssignment().size(), 1u) << row.name;
    EXPECT_EQ(manager_.rolloutAssignment()[0].parameterValue, row.kept) << row.name;
    EXPECT_EQ(original->parameterValue, row.value) << row.name;  // the caller's object is untouched
    EXPECT_EQ(printed_.size(), row.printed ? 1u : 0u) << row.name;
    if (row.printed) {
      // The printed line is the quoted message, a space, the quoted original value and a newline.
      EXPECT_EQ(printed_[0], "\"Rollouts excess the maximum length of parameter value can pass to Crashnest\" \"" +
                                 row.value + "\"\n")
          << row.name;
    }
  }
}

TEST(UserPerceivedLength, CountsGraphemeClusters) {
  EXPECT_EQ(userPerceivedLength(""), 0u);
  EXPECT_EQ(userPerceivedLength("abc"), 3u);
  // A base letter plus a combining mark is one grapheme cluster.
  EXPECT_EQ(userPerceivedLength("e\xCC\x81"), 1u);                   // e + combining acute
  EXPECT_EQ(userPerceivedLength("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 1u);  // a flag: two regional indicators
  EXPECT_EQ(prefixOnCodePointBoundary("ab", 10), "ab");
  // With a limit of 2 units, "a" uses one and the emoji needs two, so the whole emoji is dropped.
  EXPECT_EQ(prefixOnCodePointBoundary("a\xF0\x9F\x98\x80", 2), "a");
}

}  // namespace
}  // namespace kv::quenda
