#include "app/interface/app_updater.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

class FakeController : public UpdateController {
 public:
  bool automatic = false;
  int writes = 0;
  int checks = 0;
  bool automaticallyChecksForUpdates() const override { return automatic; }
  void setAutomaticallyChecksForUpdates(bool value) override {
    automatic = value;
    ++writes;
  }
  std::optional<Date> lastUpdateCheckDate() const override { return std::nullopt; }
  void checkForUpdates() override { ++checks; }
  void canCheck(bool value) { setCanCheck(value); }
};

TEST(AppUpdater, MirrorsTheControllerAndWritesThroughOnlyWhenTheSettingDiffers) {
  auto owned = std::make_unique<FakeController>();
  FakeController& controller = *owned;
  controller.automatic = true;
  controller.canCheck(true);
  AppUpdater updater(std::move(owned), "1.4", "212");
  EXPECT_EQ(updater.version_text(), "Version 1.4 (212)");
  EXPECT_TRUE(updater.checks_automatically.get());
  EXPECT_TRUE(updater.can_check.get());
  EXPECT_EQ(controller.writes, 0);  // read at start, nothing to write back

  updater.setChecksAutomatically(true);
  EXPECT_EQ(controller.writes, 0);
  updater.setChecksAutomatically(false);
  EXPECT_EQ(controller.writes, 1);
  EXPECT_FALSE(controller.automatic);
  EXPECT_FALSE(updater.checks_automatically.get());

  controller.canCheck(false);
  EXPECT_FALSE(updater.can_check.get());
  updater.checkForUpdates();
  EXPECT_EQ(controller.checks, 1);
}

TEST(AppUpdater, WithoutAControllerNothingCanBeChecked) {
  AppUpdater updater(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(updater.version_text(), "Version ? (?)");
  EXPECT_FALSE(updater.can_check.get());
  EXPECT_FALSE(updater.checks_automatically.get());
  updater.setChecksAutomatically(true);  // published, nowhere to write
  EXPECT_TRUE(updater.checks_automatically.get());
  updater.checkForUpdates();
}

}  // namespace
}  // namespace kv::ui
