#pragma once

// The flat figures the host session reads once a second from the media connection's
// statistics report, and the classification of the route the media takes.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transport/peer/media_session.h"
#include "transport/signalling/network_route.h"

namespace kv::peer {

// Keys (each present only when its source is a finite number): "outbound_width",
// "outbound_height", "outbound_fps", "outbound_bytes", "outbound_frames",
// "outbound_encode_seconds", "outbound_send_delay_seconds", "outbound_packets", the inbound
// equivalents ("inbound_bytes", "inbound_frames", "inbound_decode_seconds",
// "inbound_jitter_buffer_seconds", "inbound_jitter_buffer_emitted"), "rtt_seconds",
// "available_outgoing_bps", "route_relayed" (0 or 1) and "route_kind" (0 local, 1 internet,
// 2 relay). Values are copied unchanged; where several entries feed one key, the last wins.
std::map<std::string, double> summarizeStatistics(const StatisticsReport& report);

// Relay when either candidate is a relay; local when the remote address is private or
// link-local and the local network is not cellular; internet otherwise.
signalling::NetworkRoute classifyRoute(const std::vector<std::string>& candidate_types,
                                       const std::optional<std::string>& network_type,
                                       const std::optional<std::string>& remote_address);

}  // namespace kv::peer
