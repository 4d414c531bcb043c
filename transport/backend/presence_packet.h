#pragma once

// The text messages of the account's presence socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire_json.h"
#include "transport/backend/account_device.h"
#include "transport/signalling/network_report.h"

namespace kv::backend {

// A message received from the presence service. Only "kind" is required; any other field that
// is present must be well formed, or the whole packet is refused (a device inside "devices"
// or "from" still reads without an unreadable network report).
struct PresencePacket {
  std::string kind;
  std::optional<std::vector<AccountDevice>> devices;
  std::optional<AccountDevice> from;
  std::optional<std::string> to;
  std::optional<std::string> url;

  bool operator==(const PresencePacket&) const = default;

  core::Json toJson() const;
  static PresencePacket fromJson(const core::Json& json);  // throws core::JsonError
  // Reads one text frame; nothing for anything that is not a packet.
  static std::optional<PresencePacket> decode(std::string_view text);
};

// The message this device sends with its own network report: {"kind": "network", "report": ...}.
struct NetworkPacket {
  std::string kind = "network";
  signalling::NetworkReport report;

  core::Json toJson() const;
};

}  // namespace kv::backend
