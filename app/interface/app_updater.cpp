#include "app/interface/app_updater.h"

#include "app/interface/presenters.h"

namespace kv::ui {

AppUpdater::AppUpdater(std::unique_ptr<UpdateController> controller, const std::optional<std::string>& short_version,
                       const std::optional<std::string>& build)
    : controller_(std::move(controller)), version_text_(versionText(short_version, build)) {
  if (!controller_) return;
  setChecksAutomatically(controller_->automaticallyChecksForUpdates());
  can_check.set(controller_->can_check_for_updates.get());
  can_check_watch_ = controller_->can_check_for_updates.subscribe([this](const bool& value) {
    if (can_check.get() != value) can_check.set(value);
  });
}

void AppUpdater::setChecksAutomatically(bool value) {
  checks_automatically.set(value);
  if (controller_ && controller_->automaticallyChecksForUpdates() != value) controller_->setAutomaticallyChecksForUpdates(value);
}

void AppUpdater::checkForUpdates() {
  if (controller_) controller_->checkForUpdates();
}

}  // namespace kv::ui
