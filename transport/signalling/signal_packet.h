#pragma once

// The negotiation message between host and viewer: approval, session descriptions, ICE
// candidates, restarts and network reports. Sealed into an envelope on the signalling
// connection, or carried in a "signal" control packet once the data channel is open.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.h"
#include "platform/encoding.h"
#include "transport/signalling/network_report.h"

namespace kv::signalling {

struct SignalPacket {
  // Kind values; compared exactly. Unknown kinds are read without error and left to the
  // receiver.
  static constexpr const char* kind_authorized = "authorized";
  static constexpr const char* kind_rejected = "rejected";
  static constexpr const char* kind_acknowledged = "acknowledged";
  static constexpr const char* kind_offer = "offer";
  static constexpr const char* kind_answer = "answer";
  static constexpr const char* kind_ice = "ice";
  static constexpr const char* kind_restart = "restart";
  static constexpr const char* kind_network = "network";

  std::string kind;
  std::optional<platform::Uuid> epoch;  // the session epoch the host chose at approval
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> candidate_mid;
  std::optional<std::int32_t> candidate_line;
  std::optional<NetworkReport> network;
  std::optional<std::vector<std::string>> features;

  bool operator==(const SignalPacket&) const = default;

  core::Json toJson() const;                              // throws core::JsonError
  static SignalPacket fromJson(const core::Json& json);  // throws core::JsonError
};

// The packet's wire bytes (sorted keys). Throws core::JsonError when it cannot be written.
std::string encodeSignalPacket(const SignalPacket& packet);
// Throws core::JsonError for text that is not a readable packet.
SignalPacket decodeSignalPacket(std::string_view text);

}  // namespace kv::signalling
