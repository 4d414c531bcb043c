#pragma once

// Everything the peer holds for one session, in one place: a teardown closes what is open and
// replaces the whole of it at once, so nothing of an ended session can leak into the next.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop_geometry.h"
#include "core/pairing_invitation.h"
#include "platform/bytes.h"
#include "platform/encoding.h"
#include "platform/run_loop.h"
#include "transport/peer/control_channel.h"
#include "transport/peer/frame_relay.h"
#include "transport/peer/host_invitation.h"
#include "transport/peer/media_negotiation.h"
#include "transport/peer/media_session.h"
#include "transport/peer/network_exchange.h"
#include "transport/peer/outgoing_stream.h"
#include "transport/peer/pairing_channel.h"
#include "transport/peer/reroute_controller.h"
#include "transport/peer/signalling_link.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

struct SessionState {
  SessionState(platform::RunLoop& loop, SignallingNetwork* network, MediaNegotiation::Hooks negotiating,
               HostInvitation::Hooks hosting_hooks, ControlChannel::Hooks control_hooks,
               RerouteController::Hooks reroute_hooks, SignallingLink::Hooks link_hooks, NetworkExchange::Send send,
               bool is_host)
      : hosting(loop, network, std::move(hosting_hooks)),
        link(std::move(link_hooks)),
        reports(std::move(send)),
        negotiation(is_host, std::move(negotiating)),
        stream(loop),
        control(loop, std::move(control_hooks)),
        reroute(loop, std::move(reroute_hooks)) {}

  // Closes what is open without reporting anything: the transports, the listener, the control
  // channel, the video and the media session.
  void close();
  // Stops the viewer's frame relay and takes it off the received track.
  void dropFrameRelay();

  // Reaching the other end and pairing.
  HostInvitation hosting;                                       // host
  std::optional<core::PairingInvitation> remote_invitation;    // viewer: the host's
  SignallingLink link;
  std::vector<signalling::IceServer> ice_servers;
  PairingChannel pairing;
  platform::ScheduledTask timeout_task;
  platform::ScheduledTask lan_fallback_task;  // viewer
  // Pending for a moment after the other end closed the connected session's signalling link:
  // a media path lost meanwhile is the other end gone, not a network change.
  platform::ScheduledTask far_end_left;

  // Approval: the viewer is approved once the session has its epoch.
  bool isAccepted() const { return epoch.has_value(); }
  std::optional<platform::Uuid> epoch;
  std::optional<Bytes> token;  // keys the re-route relay room
  bool did_notify_authenticated = false;

  NetworkExchange reports;

  // Media.
  std::shared_ptr<MediaSession> media;
  // While the media session is being made, the signals that arrive wait here, to be handled in
  // their order once it is in place.
  bool is_making_media = false;
  std::vector<signalling::SignalPacket> held_signals;
  MediaNegotiation negotiation;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<FrameRelay> frame_relay;  // viewer: on the received track
  OutgoingStream stream;                    // host

  // Control.
  ControlChannel control;
  std::optional<core::DisplayGeometry> pending_geometry;   // host

  RerouteController reroute;
};

}  // namespace kv::peer
