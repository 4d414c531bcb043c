#pragma once

// The relay room's only text message, "joined", and the ICE servers taken from it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire_json.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::signalling {

struct RelayControl {
  struct Server {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    static Server fromJson(const core::Json& json);  // throws core::JsonError
  };

  std::string kind;  // must be "joined"
  std::optional<std::vector<Server>> ice_servers;

  static RelayControl fromJson(const core::Json& json);  // throws core::JsonError
};

// At most this many entries of "ice_servers" are looked at.
inline constexpr std::size_t kRelayServersConsidered = 4;

// The servers for the media connection: of the first four entries, each keeps only its URLs
// that begin with "stun:", "turn:" or "turns:" (exactly; other cases are dropped), and an entry
// left without URLs is dropped (it still counts towards the four).
std::vector<IceServer> usableIceServers(const RelayControl& control);

// Reads a text message of the room: the ICE servers when it is a readable "joined", nothing
// for anything else.
std::optional<std::vector<IceServer>> readJoined(std::string_view text);

}  // namespace kv::signalling
