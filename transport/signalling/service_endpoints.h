#pragma once

// Where the service lives. Defaults are the product's; the environment overrides them for
// tests and the demo, which point everything at the loopback stand-in:
//   KV_SIGNALING_BASE_URL  the signalling host as a WebSocket URL (wss://host[:port], no path)
//   KV_SERVICE_CA_FILE     PEM file of extra certificate authorities trusted for the service
//   KV_STUN_SERVERS        comma-separated host:port list ("[::1]:3478" for IPv6 literals)
// Each value is read once, on first use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::signalling {

struct StunServer {
  std::string host;  // name or literal address
  std::uint16_t port = 0;
  bool operator==(const StunServer&) const = default;
};

inline constexpr const char* kDefaultSignalingBaseUrl = "wss://signal.kestrelvane.app";

const std::string& signalingBaseUrl();
// The trusted extra authorities for the service; nothing means the system's alone.
const std::optional<std::string>& serviceCaFile();
// Two servers of different operators: the first on port 3478, the second on 19302. The same
// list serves both address families.
const std::vector<StunServer>& stunServers();

// "host:port,host:port" with "[v6]:port" for IPv6 literals; nothing when any entry is unusable.
std::optional<std::vector<StunServer>> parseStunServerList(std::string_view text);

}  // namespace kv::signalling
