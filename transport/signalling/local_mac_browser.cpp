#include "transport/signalling/local_mac_browser.h"

#include "transport/signalling/local_presence_advertiser.h"

namespace kv::signalling {

LocalMacBrowser::LocalMacBrowser(Presence& presence, platform::RunLoop& main_loop)
    : presence_(presence), main_loop_(main_loop) {}

void LocalMacBrowser::start() {
  if (browser_) return;
  auto browser = presence_.browse(local_service_type);
  if (!browser) return;
  const auto generation = browser_generation_.advance();
  // The browser is ours and dies with us, so its callbacks never outlive this object.
  browser->on_results = [this](const std::vector<BrowseResult>& results) {
    std::set<std::string> ids;
    for (const auto& result : results) {
      if (!result.txt) continue;
      if (const auto d = result.txt->find("d"); d != result.txt->end()) ids.insert(d->second);
    }
    nearby_ids.set(std::move(ids));
  };
  browser->on_failed = [this, generation] { browserFailed(generation); };
  browser_ = std::move(browser);
  started_at_ = main_loop_.now();
  browser_->start();
}

void LocalMacBrowser::stop() {
  if (browser_) {
    // stop() may run inside one of the browser's callbacks: silence it now, and let the loop
    // destroy it.
    browser_->on_results = nullptr;
    browser_->on_failed = nullptr;
    main_loop_.post([stale = std::shared_ptr<PresenceBrowser>(std::move(browser_))] {});
  }
  started_at_.reset();
  nearby_ids.set({});
}

std::optional<bool> LocalMacBrowser::isNearby(const std::string& device_id) const {
  if (nearby_ids->count(device_id)) return true;
  if (started_at_ && main_loop_.now().since_reference - started_at_->since_reference > settle_seconds) return false;
  return std::nullopt;
}

void LocalMacBrowser::browserFailed(platform::Generation::Token generation) {
  if (!browser_ || !browser_generation_.isCurrent(generation)) return;
  stop();
  start();
}

}  // namespace kv::signalling
