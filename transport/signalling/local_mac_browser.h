#pragma once

// The viewer's side of presence: which of the account's Macs announce themselves on the local
// network right now. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/date.h"
#include "platform/generation.h"
#include "platform/published.h"
#include "platform/run_loop.h"
#include "transport/signalling/presence.h"

namespace kv::signalling {

class LocalMacBrowser {
 public:
  // How long after start() an unseen device counts as not nearby rather than not known yet.
  static constexpr double settle_seconds = 2.0;

  // Both must outlive the browser.
  LocalMacBrowser(Presence& presence, platform::RunLoop& main_loop);
  LocalMacBrowser(const LocalMacBrowser&) = delete;
  LocalMacBrowser& operator=(const LocalMacBrowser&) = delete;

  // Device ids ("d") of the current results; observable by the interface.
  platform::Published<std::set<std::string>, LocalMacBrowser> nearby_ids;

  // Does nothing while browsing.
  void start();
  void stop();

  // True when seen; false when not seen more than 2 seconds after start(); nothing before.
  std::optional<bool> isNearby(const std::string& device_id) const;

  const std::optional<Date>& started_at() const { return started_at_; }

 private:
  void browserFailed(platform::Generation::Token generation);

  Presence& presence_;
  platform::RunLoop& main_loop_;
  std::unique_ptr<PresenceBrowser> browser_;
  platform::Generation browser_generation_;  // of browser_
  std::optional<Date> started_at_;
};

}  // namespace kv::signalling
