#pragma once

// AppUpdater: the interface's one connection to the update controller. It mirrors whether a
// check can start and whether automatic checks are on, and keeps the version line. Without a
// controller (no update feed configured) both stay false and views offer no check.

#include <memory>
#include <optional>
#include <string>

#include "app/interface/update_controller.h"
#include "platform/published.h"

namespace kv::ui {

class AppUpdater {
 public:
  // `controller` may be null. `short_version` and `build` are this build's (absent: "?").
  AppUpdater(std::unique_ptr<UpdateController> controller, const std::optional<std::string>& short_version,
             const std::optional<std::string>& build);

  platform::Published<bool, AppUpdater> can_check{false};
  platform::Published<bool, AppUpdater> checks_automatically{false};

  const std::string& version_text() const { return version_text_; }
  UpdateController* controller() const { return controller_.get(); }

  // Publishes `value`, and writes it through to the controller only when the controller's
  // setting differs.
  void setChecksAutomatically(bool value);
  // A user-initiated check; nothing without a controller.
  void checkForUpdates();

 private:
  std::unique_ptr<UpdateController> controller_;
  std::string version_text_;
  platform::Subscription can_check_watch_;
};

}  // namespace kv::ui
