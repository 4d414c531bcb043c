#include "transport/peer/control_packet_fit.h"

namespace kv::peer {

namespace {

std::optional<bool> fits(const signalling::ControlPacket& packet) {
  try {
    return signalling::encodeControlPacket(packet).size() <= control_message_max_bytes;
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<signalling::ControlPacket> fitToControlMessageLimit(signalling::ControlPacket packet) {
  const auto whole = fits(packet);
  if (!whole || *whole) return packet;
  if (packet.kind == signalling::ControlPacket::kind_cursor && packet.cursor && packet.cursor->image) {
    packet.cursor->image.reset();
    if (fits(packet).value_or(false)) return packet;
  }
  return std::nullopt;
}

}  // namespace kv::peer
