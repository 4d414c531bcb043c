#pragma once

// One text message on the control data channel: input, geometry, stream profile, display state
// and requests, wallpaper, commands, cursor, readiness, and negotiation carried after the
// signalling connection is gone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_geometry.h"
#include "core/display_request.h"
#include "core/host_display_state.h"
#include "core/input_event.h"
#include "core/stream_profile.h"
#include "core/wire_json.h"
#include "platform/bytes.h"
#include "platform/encoding.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/signal_packet.h"

namespace kv::signalling {

struct ControlPacket {
  // Kind values; compared exactly ("displayRequest" with a capital R). Unknown kinds are read
  // without error and left to the receiver.
  static constexpr const char* kind_ready = "ready";
  static constexpr const char* kind_profile = "profile";
  static constexpr const char* kind_geometry = "geometry";
  static constexpr const char* kind_display = "display";
  static constexpr const char* kind_wallpaper = "wallpaper";
  static constexpr const char* kind_cursor = "cursor";
  static constexpr const char* kind_input = "input";
  static constexpr const char* kind_command = "command";
  static constexpr const char* kind_display_request = "displayRequest";
  static constexpr const char* kind_signal = "signal";

  std::string kind;
  platform::Uuid epoch;  // the current session epoch
  std::optional<core::InputEvent> input;
  std::optional<core::DisplayGeometry> geometry;
  std::optional<core::StreamProfile> profile;
  std::optional<std::vector<std::string>> features;
  std::optional<core::HostDisplayState> display;
  std::optional<core::DisplayRequest> display_request;
  std::optional<Bytes> wallpaper;        // JPEG of the desktop
  std::optional<std::string> command;    // raw value of a MacCommand
  std::optional<SignalPacket> signal;
  std::optional<RemoteCursor> cursor;

  bool operator==(const ControlPacket&) const = default;

  core::Json toJson() const;                               // throws core::JsonError
  static ControlPacket fromJson(const core::Json& json);  // throws core::JsonError
};

// The packet's text (sorted keys). Throws core::JsonError when it cannot be written (a
// non-finite number somewhere).
std::string encodeControlPacket(const ControlPacket& packet);
// Throws core::JsonError for text that is not a readable packet (no epoch included).
ControlPacket decodeControlPacket(std::string_view text);

}  // namespace kv::signalling
