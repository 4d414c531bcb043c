/*
 * Converts a signalling packet to and from a JSON object and wraps that in encodeSignalPacket and
 * decodeSignalPacket, which go through the shared wire codec. When decoding, only kind is required
 * and every other field may be absent.
 */
#include "transport/signalling/signal_packet.h"

namespace kv::signalling {

core::Json SignalPacket::toJson() const {
  return core::JsonObjectWriter()
      .field("kind", kind)
      .field("epoch", epoch)
      .field("sdp", sdp)
      .field("candidate", candidate)
      .field("candidate_mid", candidate_mid)
      .field("candidate_line", candidate_line)
      .field("network", network)
      .field("features", features)
      .take();
}

SignalPacket SignalPacket::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  SignalPacket packet;
  packet.kind = reader.required<std::string>("kind");
  packet.epoch = reader.optional<platform::Uuid>("epoch");
  packet.sdp = reader.optional<std::string>("sdp");
  packet.candidate = reader.optional<std::string>("candidate");
  packet.candidate_mid = reader.optional<std::string>("candidate_mid");
  packet.candidate_line = reader.optional<std::int32_t>("candidate_line");
  packet.network = reader.optional<NetworkReport>("network");
  packet.features = reader.optional<std::vector<std::string>>("features");
  return packet;
}

std::string encodeSignalPacket(const SignalPacket& packet) { return core::encodeWire(packet); }

// Errors from decodeWire or fromJson are not caught here; they reach the caller.
SignalPacket decodeSignalPacket(std::string_view text) { return core::decodeWire<SignalPacket>(text); }

}  // namespace kv::signalling
