#pragma once

// Presence through the system's Avahi daemon (D-Bus). The Avahi client runs on a thread of its
// own; everything it reports is handed to the main loop. Without a daemon, announcements and
// browsing wait for one to appear; a daemon that goes away fails them (owners retry).

#include <memory>

#include "platform/run_loop.h"
#include "transport/signalling/presence.h"

namespace kv::signalling {

class PresenceAvahi : public Presence {
 public:
  // `main_loop` must outlive this object and everything it made.
  explicit PresenceAvahi(platform::RunLoop& main_loop);
  ~PresenceAvahi() override;
  PresenceAvahi(const PresenceAvahi&) = delete;
  PresenceAvahi& operator=(const PresenceAvahi&) = delete;

  std::unique_ptr<PresenceListener> listen(const ServiceAnnouncement& announcement) override;
  std::unique_ptr<PresenceBrowser> browse(const std::string& type) override;

  class Session;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace kv::signalling
