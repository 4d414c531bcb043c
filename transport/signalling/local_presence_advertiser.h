#pragma once

// Announces this Mac on the local network while a user is signed in, so that the account's
// viewers can tell which of its Macs are nearby. The announcement carries only the account's
// device id (TXT "d"); it is not where pairing connects.
//
// After a failure the announcement is retried 5 seconds later, until stop(). Main thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/generation.h"
#include "platform/run_loop.h"
#include "transport/signalling/presence.h"

namespace kv::signalling {

inline constexpr const char* local_service_type = "_kestrelvane._tcp";

class LocalPresenceAdvertiser {
 public:
  static constexpr double restart_delay_seconds = 5.0;
  static constexpr std::size_t name_max_characters = 60;  // grapheme clusters
  // DNS-SD instance names are one DNS label: at most 63 bytes of UTF-8.
  static constexpr std::size_t name_max_bytes = 63;
  // Announced when the caller has no name (an empty instance name cannot be announced).
  static constexpr const char* fallback_name = "Mac";

  // Both must outlive the advertiser.
  LocalPresenceAdvertiser(Presence& presence, platform::RunLoop& main_loop);
  LocalPresenceAdvertiser(const LocalPresenceAdvertiser&) = delete;
  LocalPresenceAdvertiser& operator=(const LocalPresenceAdvertiser&) = delete;

  // Advertises under `name`, cut to its first 60 characters and then, if its UTF-8 is still
  // longer than 63 bytes, by whole characters until it fits. Already advertising this device
  // id: nothing changes, not even for another name.
  void start(const std::string& device_id, const std::string& name);
  // Withdraws the announcement and any pending retry. The name is kept.
  void stop();

  const std::optional<std::string>& device_id() const { return device_id_; }
  const std::string& name() const { return name_; }
  bool isAdvertising() const { return listener_ != nullptr; }
  bool isRestartPending() const { return restart_task_.isPending(); }

 private:
  void openListener();
  void listenerFailed(platform::Generation::Token generation);

  Presence& presence_;
  platform::RunLoop& main_loop_;
  std::unique_ptr<PresenceListener> listener_;
  platform::Generation listener_generation_;  // of listener_
  std::optional<std::string> device_id_;
  std::string name_;
  platform::ScheduledTask restart_task_;
};

// The longest run of leading whole characters of `text` within `max_bytes` of UTF-8.
std::string leadingCharactersWithin(const std::string& text, std::size_t max_bytes);
// The instance name announced for a caller's name.
std::string announcedServiceName(const std::string& name);

}  // namespace kv::signalling
