#pragma once

// Every status line the peer reports through on_state. The owner shows the latest one; the
// texts are the product's own and are compared exactly, so they live in one place.

#include <string_view>

namespace kv::peer::status {

// Hosting
inline constexpr std::string_view starting_listener = "Starting local network listener";
inline constexpr std::string_view ready_to_pair = "Ready to pair";
inline constexpr std::string_view listener_failed = "Local network listener failed";
inline constexpr std::string_view listener_unavailable = "Local listener unavailable";
inline constexpr std::string_view invitation_failed = "Could not create invitation";
inline constexpr std::string_view timed_out = "Connection timed out; create a new invitation";

// Pairing and approval
inline constexpr std::string_view invalid_invitation = "Invalid invitation";
inline constexpr std::string_view pairing_authentication_failed = "Pairing authentication failed";
inline constexpr std::string_view signaling_authentication_failed = "Pairing or signaling authentication failed";
inline constexpr std::string_view approve_peer = "Approve this peer to begin";
inline constexpr std::string_view local_connection_closed = "Local network connection closed";
inline constexpr std::string_view relay_connection_closed = "Relay connection closed";
inline constexpr std::string_view peer_approved = "Peer approved; establishing encrypted media";
inline constexpr std::string_view authorize_failed = "Could not authorize peer";
inline constexpr std::string_view pairing_declined = "Pairing declined";

// Viewer
inline constexpr std::string_view waiting_for_approval = "Waiting for host approval";
inline constexpr std::string_view connecting_local = "Connecting over local network";
inline constexpr std::string_view connecting_relay = "Connecting through Kestrelvane relay";
inline constexpr std::string_view approved_connecting = "Approved; connecting encrypted media";
inline constexpr std::string_view declined_by_host = "Pairing declined by host";

// Media
inline constexpr std::string_view description_rejected = "Media description rejected";
inline constexpr std::string_view description_not_set = "Could not set media description";
inline constexpr std::string_view description_not_sent = "Could not send media description";
inline constexpr std::string_view route_not_signalled = "Could not signal network route";
inline constexpr std::string_view media_closed = "Media connection closed";
inline constexpr std::string_view switching_network = "Switching network";
inline constexpr std::string_view switched_network = "Connected on the new network";
inline constexpr std::string_view lost_while_switching = "Connection lost while switching network";
inline constexpr std::string_view reroute_authentication_failed = "Re-routing authentication failed";
inline constexpr std::string_view media_connected_local = "Encrypted local media connected";
inline constexpr std::string_view media_connected_internet = "Encrypted media connected over the internet";

// Control channel
inline constexpr std::string_view connected_local = "Connected securely on local network";
inline constexpr std::string_view connected_internet = "Connected securely over the internet";
inline constexpr std::string_view control_closed = "Control connection closed";
inline constexpr std::string_view invalid_control_message = "Invalid control message";
inline constexpr std::string_view control_not_encoded = "Could not encode control message";
inline constexpr std::string_view control_congested = "Input connection congested; reconnect to resume";
inline constexpr std::string_view control_overloaded = "Input connection overloaded; reconnect to resume";

}  // namespace kv::peer::status
