#pragma once

// UpdateController: the update service the application checks for newer builds with. It
// starts working when it is created, tells whether a user-initiated check can start now, keeps
// the automatic-check setting and the date of the last check, and runs a check with its own
// windows (the result is shown by the controller, not by the caller).
//
// Contract: main thread only. `can_check_for_updates` is false while a check runs and true
// otherwise; it is published on every change. Setting the automatic-check setting stores it
// (it lasts across launches). `lastUpdateCheckDate()` is absent until a check has ended.

#include <optional>

#include "platform/date.h"
#include "platform/published.h"

namespace kv::ui {

class UpdateController {
 public:
  virtual ~UpdateController() = default;

  platform::Published<bool, UpdateController> can_check_for_updates{false};

  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual std::optional<Date> lastUpdateCheckDate() const = 0;
  // Starts a user-initiated check; nothing while one runs.
  virtual void checkForUpdates() = 0;

 protected:
  void setCanCheck(bool value) {
    if (can_check_for_updates.get() != value) can_check_for_updates.set(value);
  }
};

}  // namespace kv::ui
