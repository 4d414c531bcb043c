/*
 * Wraps a HeartbeatController for one app. log stores a heartbeat tagged with the user agent the
 * provider returns, and the header and flush methods empty the store into a payload; an empty
 * payload becomes no header value. Every read flushes, so each stored heartbeat is handed out
 * once.
 */
#include "quenda/core/qnd_heartbeat_logger.h"

#include "quenda/core/qnd_app.h"

namespace kv::quenda {

std::optional<std::string> QNDHeaderValueFromHeartbeatsPayload(const HeartbeatsPayload& payload) {
  if (payload.isEmpty()) return std::nullopt;
  return payload.headerValue();
}

// Chains to the provider constructor with QNDApp's user agent; that constructor then creates a new
// controller for app_id.
QNDHeartbeatLogger::QNDHeartbeatLogger(const std::string& app_id)
    : QNDHeartbeatLogger(app_id, [] { return QNDApp::quendaUserAgent(); }) {}

QNDHeartbeatLogger::QNDHeartbeatLogger(const std::string& app_id, UserAgentProvider provider)
    : QNDHeartbeatLogger(std::make_shared<HeartbeatController>(app_id), std::move(provider)) {}

QNDHeartbeatLogger::QNDHeartbeatLogger(std::shared_ptr<HeartbeatController> controller, UserAgentProvider provider)
    : controller_(std::move(controller)), user_agent_provider_(std::move(provider)) {}

// Without a provider, the heartbeat is logged with an empty user agent.
void QNDHeartbeatLogger::log() { controller_->log(user_agent_provider_ ? user_agent_provider_() : std::string()); }

std::optional<std::string> QNDHeartbeatLogger::headerValue() {
  return QNDHeaderValueFromHeartbeatsPayload(controller_->flush());
}

void QNDHeartbeatLogger::asyncHeaderValue(std::function<void(std::optional<std::string>)> completion) {
  controller_->flushAsync([completion = std::move(completion)](HeartbeatsPayload payload) {
    // With no completion, the flush still happens and its payload is dropped.
    if (completion) completion(QNDHeaderValueFromHeartbeatsPayload(payload));
  });
}

HeartbeatsPayload QNDHeartbeatLogger::flushHeartbeatsIntoPayload() { return controller_->flush(); }

void QNDHeartbeatLogger::flushHeartbeatsIntoPayload(std::function<void(HeartbeatsPayload)> completion) {
  controller_->flushAsync(std::move(completion));
}

int QNDHeartbeatLogger::heartbeatCodeForToday() { return controller_->flushHeartbeatFromToday().isEmpty() ? 0 : 2; }

}  // namespace kv::quenda
