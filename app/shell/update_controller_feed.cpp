#include "app/shell/update_controller_feed.h"

#include <cstdlib>
#include <utility>

#include "platform/log.h"

namespace kv::shell {

std::optional<std::string> FeedUpdateController::feedUrl(const backend::ServiceConfig& config) {
  if (const char* chosen = std::getenv("KV_UPDATE_FEED_URL"); chosen && chosen[0] != '\0') {
    if (std::string(chosen) == "none") return std::nullopt;
    return std::string(chosen);
  }
  return config.serviceURL("v1/app/releases") + "?platform=linux";
}

FeedUpdateController::FeedUpdateController(platform::RunLoop& loop, backend::HttpClient& http,
                                           platform::Defaults& defaults, std::string feed_url,
                                           std::optional<std::int64_t> current_build)
    : loop_(loop), http_(http), defaults_(defaults), feed_url_(std::move(feed_url)), current_build_(current_build) {
  setCanCheck(true);
  scheduleAutomaticCheck();
}

FeedUpdateController::~FeedUpdateController() { alive_.end(); }

bool FeedUpdateController::automaticallyChecksForUpdates() const { return defaults_.boolean(kAutomaticKey).value_or(false); }

void FeedUpdateController::setAutomaticallyChecksForUpdates(bool value) {
  defaults_.set(kAutomaticKey, value);
  scheduleAutomaticCheck();
}

std::optional<Date> FeedUpdateController::lastUpdateCheckDate() const { return defaults_.date(kLastCheckKey); }

void FeedUpdateController::checkForUpdates() { check(true); }

void FeedUpdateController::scheduleAutomaticCheck() {
  automatic_task_ = {};
  if (!automaticallyChecksForUpdates()) return;
  double delay = 0;
  if (const auto last = lastUpdateCheckDate()) {
    delay = std::max(0.0, last->since_reference + kCheckInterval - loop_.now().since_reference);
  }
  automatic_task_ = loop_.schedule(delay, alive_.whileAlive([this] {
    check(false);
    // The next one a day from now (the check records its date when it ends).
    automatic_task_ = loop_.schedule(kCheckInterval, alive_.whileAlive([this] { scheduleAutomaticCheck(); }));
  }));
}

void FeedUpdateController::check(bool user_initiated) {
  if (checking_) return;
  checking_ = true;
  setCanCheck(false);
  backend::HttpRequest request;
  request.method = "GET";
  request.url = feed_url_;
  request.timeout_seconds = 15;
  request.reload_ignoring_cache = true;
  http_.send(std::move(request), alive_.whileAlive([this, user_initiated](std::exception_ptr error, backend::HttpResponse response) {
    Result result;
    if (error || response.status != 200) {
      platform::logWarning("updates", "the release feed did not answer ({})",
                           error ? std::string("no answer") : "status " + std::to_string(response.status));
    } else if (auto release = parseRelease(std::string(response.body.begin(), response.body.end()))) {
      const bool newer = !current_build_ || release->build > *current_build_;
      result = {newer ? Outcome::update_available : Outcome::up_to_date, std::move(release)};
    } else {
      platform::logWarning("updates", "the release feed's answer is not a release");
    }
    finish(user_initiated, std::move(result));
  }));
}

void FeedUpdateController::finish(bool user_initiated, Result result) {
  checking_ = false;
  if (result.outcome != Outcome::failed) defaults_.set(kLastCheckKey, loop_.now());
  setCanCheck(true);
  if ((user_initiated || result.outcome == Outcome::update_available) && on_result) on_result(result);
}

}  // namespace kv::shell
