/*
 * Maps a ControlPacket to and from a JSON object field by field, and wraps that mapping in the
 * wire text codec. On read, only kind and epoch are required; every other field may be absent. A
 * packet therefore carries just the payload its kind needs.
 */
#include "transport/signalling/control_packet.h"

namespace kv::signalling {

core::Json ControlPacket::toJson() const {
  return core::JsonObjectWriter()
      .field("kind", kind)
      .field("epoch", epoch)
      .field("input", input)
      .field("geometry", geometry)
      .field("profile", profile)
      .field("features", features)
      .field("display", display)
      .field("display_request", display_request)
      .field("wallpaper", wallpaper)
      .field("command", command)
      .field("signal", signal)
      .field("cursor", cursor)
      .take();
}

ControlPacket ControlPacket::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  ControlPacket packet;
  // A missing kind or epoch throws from required; an absent optional field becomes nullopt.
  packet.kind = reader.required<std::string>("kind");
  packet.epoch = reader.required<platform::Uuid>("epoch");
  packet.input = reader.optional<core::InputEvent>("input");
  packet.geometry = reader.optional<core::DisplayGeometry>("geometry");
  packet.profile = reader.optional<core::StreamProfile>("profile");
  packet.features = reader.optional<std::vector<std::string>>("features");
  packet.display = reader.optional<core::HostDisplayState>("display");
  packet.display_request = reader.optional<core::DisplayRequest>("display_request");
  packet.wallpaper = reader.optional<Bytes>("wallpaper");
  packet.command = reader.optional<std::string>("command");
  packet.signal = reader.optional<SignalPacket>("signal");
  packet.cursor = reader.optional<RemoteCursor>("cursor");
  return packet;
}

std::string encodeControlPacket(const ControlPacket& packet) { return core::encodeWire(packet); }

// Any core::JsonError from reading the text or its fields propagates to the caller unchanged.
ControlPacket decodeControlPacket(std::string_view text) { return core::decodeWire<ControlPacket>(text); }

}  // namespace kv::signalling
