#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"

namespace kv::quenda {

// The stored form of an event (one event file). The data object itself is never stored, only
// its serialised bytes; reading an event back never restores the object.
struct VDTCOREventArchive {
  static constexpr const char* kClassName = "VDTCOREvent";

  static nlohmann::ordered_json encode(const VDTCOREvent& event);
  // Nothing when a field has the wrong type, the payload bytes are missing, or the mapping ID
  // or target could not make an event. A missing event ID gets a fresh one.
  static std::optional<VDTCOREvent> decode(const nlohmann::json& archive);

  static std::optional<Bytes> archive(const VDTCOREvent& event);
  static std::optional<VDTCOREvent> unarchive(const Bytes& bytes);
};

}  // namespace kv::quenda
