/*
 * Converts the outer signalling frame to and from JSON and wire text. Reading requires only
 * "kind"; "hello" and "envelope" are optional. A frame whose kind does not match the payload it
 * carries is therefore read without error.
 */
#include "transport/signalling/wire_message.h"

namespace kv::signalling {

core::Json WireMessage::toJson() const {
  return core::JsonObjectWriter().field("kind", kind).field("hello", hello).field("envelope", envelope).take();
}

WireMessage WireMessage::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  WireMessage message;
  message.kind = reader.required<std::string>("kind");
  message.hello = reader.optional<SignedHello>("hello");
  message.envelope = reader.optional<SecureEnvelope>("envelope");
  return message;
}

std::string encodeWireMessage(const WireMessage& message) { return core::encodeWire(message); }

WireMessage decodeWireMessage(std::string_view text) { return core::decodeWire<WireMessage>(text); }

}  // namespace kv::signalling
