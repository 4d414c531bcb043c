#pragma once

// The media session's ICE servers in the URI form GStreamer's ICE agent takes:
// "stun://host:port" and "turn(s)://user:password@host:port[?transport=...]", user and password
// percent-encoded. WebRTC-style URLs ("stun:host:port", "turn:host:port?transport=udp") are
// translated; anything else is dropped.

#include <string>
#include <vector>

#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

struct GstIceServerUris {
  std::vector<std::string> stun;  // the agent uses the first only
  std::vector<std::string> turn;
  bool operator==(const GstIceServerUris&) const = default;
};

GstIceServerUris gstIceServerUris(const std::vector<signalling::IceServer>& servers);

}  // namespace kv::peer
