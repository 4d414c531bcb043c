#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/QuendaSessions/session_start_event.h"
#include "quenda/VelloranDataTransport/vdtcor_transport.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kVelloranDataTransportProtocolErrorDomain = "VelloranDataTransportProtocolErrors";
inline constexpr long kVelloranDataTransportWriteFailure = 0;  // writeFailure

// The event transport as the sessions library uses it.
class VelloranDataTransportProtocol {
 public:
  virtual ~VelloranDataTransportProtocol() = default;
  virtual std::shared_ptr<VDTCOREvent> eventForTransport() = 0;
  virtual void sendDataEvent(std::shared_ptr<VDTCOREvent> event, VDTCORTransportCompletion completion) = 0;
};

// Over a VDTCORTransport (mapping ID "1974", target 1001).
class VelloranDataTransporter : public VelloranDataTransportProtocol {
 public:
  explicit VelloranDataTransporter(VDTCORTransport transporter) : transporter_(std::move(transporter)) {}
  std::shared_ptr<VDTCOREvent> eventForTransport() override { return transporter_.eventForTransport(); }
  void sendDataEvent(std::shared_ptr<VDTCOREvent> event, VDTCORTransportCompletion completion) override {
    transporter_.sendDataEvent(event, std::move(completion));
  }

 private:
  VDTCORTransport transporter_;
};

// Sends session events somewhere; the completion receives nothing on success, else the error.
class EventVDTLoggerProtocol {
 public:
  using Completion = std::function<void(std::optional<QNDError> error)>;
  virtual ~EventVDTLoggerProtocol() = default;
  virtual void send(const std::shared_ptr<SessionStartEvent>& event, Completion completion) = 0;
};

// Prints each event (at info level) when the process was started with `commandLineArgument`.
// Never calls its completion.
class DevEventConsoleLogger : public EventVDTLoggerProtocol {
 public:
  explicit DevEventConsoleLogger(std::string commandLineArgument = "-QNDSessionsDebugEvents")
      : commandLineArgument_(std::move(commandLineArgument)) {}
  void send(const std::shared_ptr<SessionStartEvent>& event, Completion completion) override;

 private:
  std::string commandLineArgument_;
};

// Wraps the session event in a transport event of the default tier and sends it; an event that
// cannot be encoded is a failure, never an empty payload.
class EventVDTLogger : public EventVDTLoggerProtocol {
 public:
  EventVDTLogger(std::shared_ptr<VelloranDataTransportProtocol> transport,
                 std::shared_ptr<EventVDTLoggerProtocol> devEventConsoleLogger);
  void send(const std::shared_ptr<SessionStartEvent>& event, Completion completion) override;

 private:
  std::shared_ptr<VelloranDataTransportProtocol> velloranDataTransport_;
  std::shared_ptr<EventVDTLoggerProtocol> devEventConsoleLogger_;
};

}  // namespace kv::quenda
