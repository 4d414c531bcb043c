#include "transport/backend/presence_packet.h"

namespace kv::backend {

core::Json PresencePacket::toJson() const {
  return core::JsonObjectWriter()
      .field("kind", kind)
      .field("devices", devices)
      .field("from", from)
      .field("to", to)
      .field("url", url)
      .take();
}

PresencePacket PresencePacket::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  PresencePacket packet;
  packet.kind = reader.required<std::string>("kind");
  packet.devices = reader.optional<std::vector<AccountDevice>>("devices");
  packet.from = reader.optional<AccountDevice>("from");
  packet.to = reader.optional<std::string>("to");
  packet.url = reader.optional<std::string>("url");
  return packet;
}

std::optional<PresencePacket> PresencePacket::decode(std::string_view text) {
  try {
    return fromJson(core::parseJson(text));
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

core::Json NetworkPacket::toJson() const {
  return core::JsonObjectWriter().field("kind", kind).field("report", report).take();
}

}  // namespace kv::backend
