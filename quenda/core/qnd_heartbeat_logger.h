#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/heartbeat_controller.h"

namespace kv::quenda {

// The value of the "X-quenda-client" header for a payload; nothing when it is empty.
std::optional<std::string> QNDHeaderValueFromHeartbeatsPayload(const HeartbeatsPayload& payload);

// One per configured app: logs a heartbeat under the current user agent and turns stored
// heartbeats into the "X-quenda-client" header value.
class QNDHeartbeatLogger {
 public:
  using UserAgentProvider = std::function<std::string()>;

  // The shared store of `app_id`; the user agent of QNDApp.
  explicit QNDHeartbeatLogger(const std::string& app_id);
  QNDHeartbeatLogger(const std::string& app_id, UserAgentProvider provider);
  QNDHeartbeatLogger(std::shared_ptr<HeartbeatController> controller, UserAgentProvider provider);

  void log();
  // Flushes every stored heartbeat into the header value; nothing when there was none.
  std::optional<std::string> headerValue();
  void asyncHeaderValue(std::function<void(std::optional<std::string>)> completion);
  HeartbeatsPayload flushHeartbeatsIntoPayload();
  void flushHeartbeatsIntoPayload(std::function<void(HeartbeatsPayload)> completion);
  // 2 when today's heartbeat was still stored (it is taken out), else 0.
  int heartbeatCodeForToday();

  const std::shared_ptr<HeartbeatController>& heartbeatController() const { return controller_; }

 private:
  std::shared_ptr<HeartbeatController> controller_;
  UserAgentProvider user_agent_provider_;
};

}  // namespace kv::quenda
