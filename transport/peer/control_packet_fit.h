#pragma once

// Host packets that carry an image, fitted to the control channel's message limit before they
// are sent.
//
// A cursor image and a wallpaper are checked against their own byte limits (24,000 and 20,000),
// but on the wire they travel as Base64 inside JSON, where every "/" is escaped too: an image
// that passes its own check can still make a packet of more than 32,768 bytes, and sending
// that would end the whole session as congested. So the one packet gives way instead: a
// cursor goes without its image (the viewer keeps drawing the last one it has), a wallpaper
// is not sent.

#include <optional>

#include "transport/signalling/control_packet.h"

namespace kv::peer {

inline constexpr std::size_t control_message_max_bytes = 32'768;

// The packet itself when its text fits; for a cursor that does not, the same packet without
// the image if that fits; otherwise nothing (drop it). A packet that cannot be encoded at all is
// returned unchanged, so the sender reports it as it does any encoding failure.
std::optional<signalling::ControlPacket> fitToControlMessageLimit(signalling::ControlPacket packet);

}  // namespace kv::peer
