/*
 * Maps an envelope's sequence and sealed bytes to and from a JSON object through the shared wire
 * writer and reader, without checking sequence or box length.
 */
#include "transport/signalling/secure_envelope.h"

namespace kv::signalling {

core::Json SecureEnvelope::toJson() const {
  return core::JsonObjectWriter().field("sequence", sequence).field("sealed", sealed).take();
}

SecureEnvelope SecureEnvelope::fromJson(const core::Json& json) {
  const core::JsonObjectReader r(json);
  SecureEnvelope envelope;
  envelope.sequence = r.required<std::uint64_t>("sequence");
  envelope.sealed = r.required<Bytes>("sealed");
  return envelope;
}

}  // namespace kv::signalling
