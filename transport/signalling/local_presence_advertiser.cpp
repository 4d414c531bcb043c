#include "transport/signalling/local_presence_advertiser.h"

#include "platform/text.h"

namespace kv::signalling {

std::string leadingCharactersWithin(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string fitting;
  for (std::size_t count = 1;; ++count) {
    std::string longer = platform::graphemePrefix(text, count);
    if (longer.size() > max_bytes || longer == fitting) return fitting;
    fitting = std::move(longer);
  }
}

std::string announcedServiceName(const std::string& name) {
  std::string announced = leadingCharactersWithin(
      platform::graphemePrefix(name, LocalPresenceAdvertiser::name_max_characters), LocalPresenceAdvertiser::name_max_bytes);
  return announced.empty() ? LocalPresenceAdvertiser::fallback_name : announced;
}

LocalPresenceAdvertiser::LocalPresenceAdvertiser(Presence& presence, platform::RunLoop& main_loop)
    : presence_(presence), main_loop_(main_loop) {}

void LocalPresenceAdvertiser::start(const std::string& device_id, const std::string& name) {
  if (device_id_ && *device_id_ == device_id && listener_) return;
  stop();
  device_id_ = device_id;
  name_ = name;
  openListener();
}

void LocalPresenceAdvertiser::stop() {
  restart_task_.cancel();
  listener_.reset();
  device_id_.reset();
}

void LocalPresenceAdvertiser::openListener() {
  if (!device_id_) return;
  // A listener that cannot even be opened is not retried: the next start() tries again.
  auto listener = presence_.listen(
      ServiceAnnouncement{announcedServiceName(name_), local_service_type, {{"d", *device_id_}}});
  if (!listener) return;
  // The listener is ours and dies with us, so its callback never outlives this object; the
  // generation tells a late report of a replaced listener from one of the current listener.
  const auto generation = listener_generation_.advance();
  listener->on_failed = [this, generation] { listenerFailed(generation); };
  listener_ = std::move(listener);
  listener_->start();
}

void LocalPresenceAdvertiser::listenerFailed(platform::Generation::Token generation) {
  if (!listener_ || !listener_generation_.isCurrent(generation)) return;
  // Dropping the listener from inside its own callback: silence it, and let the loop destroy it.
  listener_->on_failed = nullptr;
  main_loop_.post([stale = std::shared_ptr<PresenceListener>(std::move(listener_))] {});
  restart_task_ = main_loop_.schedule(restart_delay_seconds, [this] {
    if (!listener_) openListener();
  });
}

}  // namespace kv::signalling
