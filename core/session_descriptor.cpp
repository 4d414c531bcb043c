/*
 * Defines the error's case name, the version check and the JSON mapping of the session descriptor.
 * fromJson only reads the five keys; the version must be checked by a separate validateProtocol
 * call.
 */
#include "core/session_descriptor.h"

namespace kv::core {

const char* SessionContractError::what() const noexcept {
  switch (case_) {
    case unsupportedProtocol: return "unsupportedProtocol";
  }
  // Reached only for a Case value outside the enumeration, such as one produced by a cast.
  return "SessionContractError";
}

void SessionDescriptor::validateProtocol() const {
  // This is an exact match rather than a range: with the current version 1, both 0 and 2 are
  // rejected.
  if (protocol_version != current_protocol_version)
    throw SessionContractError(SessionContractError::unsupportedProtocol);
}

Json SessionDescriptor::toJson() const {
  return JsonObjectWriter()
      .field("protocol_version", protocol_version)
      .field("session_id", session_id)
      .field("session_epoch", session_epoch)
      .field("peer_id", peer_id)
      .field("geometry_revision", geometry_revision)
      .take();
}

SessionDescriptor SessionDescriptor::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  return {r.required<std::int64_t>("protocol_version"), r.required<platform::Uuid>("session_id"),
          r.required<platform::Uuid>("session_epoch"), r.required<std::string>("peer_id"),
          r.required<std::uint64_t>("geometry_revision")};
}

}  // namespace kv::core
