#pragma once

#include <memory>

#include "platform/session_activity.h"

namespace kv::platform {

// The desktop session as systemd-logind knows it, on the system bus: its Lock signal and its
// Active property turning false count as the session becoming inactive. The session is the
// one named by XDG_SESSION_ID, else the one this process belongs to. Without a system bus, a
// logind or a session, nothing is ever reported (logged once). Needs a Qt application object.
class SessionActivityLogind : public SessionActivity {
 public:
  SessionActivityLogind();
  ~SessionActivityLogind() override;
  void start(std::function<void()> on_inactive) override;
  void stop() override;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace kv::platform
