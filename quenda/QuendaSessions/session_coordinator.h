#pragma once

#include <functional>
#include <memory>

#include "quenda/QuendaSessions/event_vdt_logger.h"
#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/QuendaSessions/session_start_event.h"

namespace kv::quenda {

class SessionCoordinatorProtocol {
 public:
  virtual ~SessionCoordinatorProtocol() = default;
  // Completes the event with the installation identity and sends it; blocks the calling thread
  // while the identity is asked for.
  virtual void sendSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                                std::function<void(SessionsOutcome)> completion) = 0;
};

class SessionCoordinator : public SessionCoordinatorProtocol {
 public:
  SessionCoordinator(std::shared_ptr<InstallationsProtocol> installations, std::shared_ptr<EventVDTLoggerProtocol> logger);
  void sendSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                        std::function<void(SessionsOutcome)> completion) override;

 private:
  std::shared_ptr<InstallationsProtocol> installations_;
  std::shared_ptr<EventVDTLoggerProtocol> qndLogger_;
};

}  // namespace kv::quenda
