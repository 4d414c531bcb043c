#include "app/shell/crash_reporting_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/shell/fake_crash_reporter.h"
#include "platform/fake_defaults.h"
#include "testing/temp_dir.h"
#include "transport/backend/connection_metrics.h"

namespace kv::shell {
namespace {

using Calls = std::vector<std::string>;
constexpr const char* kOptIn = backend::ConnectionMetrics::sharing_key;

class CrashReportingSetupTest : public ::testing::Test {
 protected:
  void addOptionsFile() { std::ofstream(resources_ / CrashReportingSetup::kOptionsFile) << "<plist/>"; }

  const test_support::TempDir folder_;
  const std::filesystem::path resources_ = folder_.path();
  platform::FakeDefaults defaults_;
  FakeCrashReporter reporter_;
};

TEST_F(CrashReportingSetupTest, WithoutTheOptionsFileNothingStartsAndTheOptInChangesNothing) {
  CrashReportingSetup setup(defaults_, reporter_);
  setup.startCrashReporting(resources_);
  EXPECT_FALSE(setup.is_started());
  defaults_.set(kOptIn, true);
  defaults_.set(kOptIn, false);
  EXPECT_EQ(reporter_.calls, Calls{});
}

TEST_F(CrashReportingSetupTest, AppliesTheOptInOnceAtStartAndAgainOnlyWhenItChanges) {
  addOptionsFile();
  CrashReportingSetup setup(defaults_, reporter_);
  // Unset at launch: collection off, and what was collected but not sent is deleted.
  setup.startCrashReporting(resources_);
  EXPECT_TRUE(setup.is_started());
  EXPECT_EQ(reporter_.calls, (Calls{"configure off", "collection off", "delete unsent"}));

  struct Step {
    const char* key;
    std::optional<bool> value;  // nothing: removed
    Calls added;
  };
  const Step steps[] = {
      {"unrelated.setting", true, {}},
      {kOptIn, false, {}},  // stored off: the same opt-in as unset
      {kOptIn, true, {"collection on"}},
      {"unrelated.setting", false, {}},
      {kOptIn, true, {}},
      {kOptIn, false, {"collection off", "delete unsent"}},
      {kOptIn, true, {"collection on"}},
      {kOptIn, std::nullopt, {"collection off", "delete unsent"}},
  };
  for (const Step& step : steps) {
    const std::size_t before = reporter_.calls.size();
    if (step.value) {
      defaults_.set(step.key, *step.value);
    } else {
      defaults_.remove(step.key);
    }
    const Calls added(reporter_.calls.begin() + static_cast<std::ptrdiff_t>(before), reporter_.calls.end());
    EXPECT_EQ(added, step.added) << step.key << " " << (step.value ? (*step.value ? "on" : "off") : "removed");
  }
  // Starting again neither configures again nor adds an observer.
  setup.startCrashReporting(resources_);
  EXPECT_EQ(std::count(reporter_.calls.begin(), reporter_.calls.end(), "configure off"), 1);
}

TEST_F(CrashReportingSetupTest, OptedInAtLaunchCollectionIsSwitchedOnAndNothingDeleted) {
  addOptionsFile();
  defaults_.set(kOptIn, true);
  {
    CrashReportingSetup setup(defaults_, reporter_);
    setup.startCrashReporting(resources_);
    EXPECT_EQ(reporter_.calls, (Calls{"configure on", "collection on"}));
  }
  // A set-up that is gone no longer listens.
  defaults_.set(kOptIn, false);
  EXPECT_EQ(reporter_.calls.size(), 2u);
}

}  // namespace
}  // namespace kv::shell
