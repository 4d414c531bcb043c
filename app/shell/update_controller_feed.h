#pragma once

// The update controller on a JSON release feed served from the service's host
// (GET <feed URL>; the answer is read by release_feed.h).
//
// A release is newer when its build number is above this build's. A user-initiated check
// always ends in a result for `on_result` (the shell shows it in a window of its own); an
// automatic check only when it found a newer release. The automatic-check setting and the
// last check's date live in the user defaults. Automatic checks run at start when the last one
// is a day old or older, and once a day after that.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/interface/update_controller.h"
#include "app/shell/release_feed.h"
#include "platform/defaults.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/backend/http_client.h"
#include "transport/backend/service_config.h"

namespace kv::shell {

class FeedUpdateController : public ui::UpdateController {
 public:
  static constexpr const char* kAutomaticKey = "kestrelvane.updates.checks_automatically";
  static constexpr const char* kLastCheckKey = "kestrelvane.updates.last_check";
  static constexpr double kCheckInterval = 86400;

  using Release = shell::Release;
  enum class Outcome { up_to_date, update_available, failed };
  struct Result {
    Outcome outcome = Outcome::failed;
    std::optional<Release> release;  // the feed's release, when it could be read
  };

  // The feed's address: KV_UPDATE_FEED_URL when set ("none" for no feed), else the service's
  // "v1/app/releases?platform=linux". Nothing means updates are off.
  static std::optional<std::string> feedUrl(const backend::ServiceConfig& config);

  FeedUpdateController(platform::RunLoop& loop, backend::HttpClient& http, platform::Defaults& defaults,
                       std::string feed_url, std::optional<std::int64_t> current_build);
  ~FeedUpdateController() override;

  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool value) override;
  std::optional<Date> lastUpdateCheckDate() const override;
  void checkForUpdates() override;

  // What a check found, to show (user-initiated: every result; automatic: a newer release).
  std::function<void(const Result&)> on_result;

 private:
  void check(bool user_initiated);
  void scheduleAutomaticCheck();
  void finish(bool user_initiated, Result result);

  platform::RunLoop& loop_;
  backend::HttpClient& http_;
  platform::Defaults& defaults_;
  std::string feed_url_;
  std::optional<std::int64_t> current_build_;
  bool checking_ = false;
  platform::ScheduledTask automatic_task_;
  platform::Liveness alive_;
};

}  // namespace kv::shell
