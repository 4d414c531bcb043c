#pragma once

// The control data channel of one session as the peer uses it: the channel, the hand-over of
// its messages to the main loop, the readiness exchange and every send.
//
// Readiness: each end sends "ready" once the channel is open and answers the other end's first
// "ready" with one of its own (only the first, so the two cannot bounce it for ever); the
// channel is ready once the other end's "ready" arrived and the channel is open, and the
// session is connected from then on.
//
// Sends are checked against the message limit and the channel's send buffer first: a packet
// that is too large, finds the buffer full or is refused is a failure the caller ends the
// session for, rather than a queue without bound or input dropped silently.
//
// A bound channel's messages reach the main loop through a bounded mailbox; one that is refused
// (see receive), an overflowing mailbox, a channel that closes and a send that fails each end
// the session through hooks.fail. The owner may end the session, and this part with it, from
// inside any hook: nothing of the part is used after one returns. One per session, on the main
// loop; destroying it closes the channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/desktop_geometry.h"
#include "core/display_request.h"
#include "core/host_display_state.h"
#include "core/input_event.h"
#include "core/mac_command.h"
#include "core/stream_profile.h"
#include "platform/encoding.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/peer/media_session.h"
#include "transport/signalling/control_mailbox.h"
#include "transport/signalling/control_packet.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/signal_packet.h"

namespace kv::peer {

// What the session's packets hand to the owner, one callback per kind (an unset one is
// skipped); read when a packet arrives.
struct ControlEvents {
  std::function<void(const core::InputEvent&)> on_input;                // host
  std::function<void(const core::DisplayGeometry&)> on_geometry;        // viewer
  std::function<void(const core::HostDisplayState&)> on_display_state;  // viewer
  std::function<void(const core::DisplayRequest&)> on_display_request;  // host
  std::function<void()> on_viewer_display_control;                      // host
  std::function<void(const Bytes&)> on_wallpaper;                       // viewer
  std::function<void(core::MacCommand)> on_command;                     // host
  std::function<void(const signalling::RemoteCursor&)> on_cursor;      // viewer
};

class ControlChannel {
 public:
  enum class SendResult {
    sent,
    not_open,     // nothing sent, nothing wrong: the packet is not needed on a closed channel
    not_encoded,  // the packet cannot be written
    congested,    // too large for a message, the send buffer is full, or the channel refused it
  };

  // Which end takes a kind; a packet of it arriving at the other end is malformed.
  enum class Receiver { host, viewer, either };
  // One kind this end takes: which end takes it, whether the viewer must have shown it handles
  // display control, and what it does. A handler throws for a packet without its payload.
  struct Route {
    std::string_view kind;
    Receiver receiver;
    bool needs_display_control;
    std::function<void(const signalling::ControlPacket&)> handle;
  };

  struct Hooks {
    std::function<void(std::function<void()>)> post;  // runs work later unless the session ended
    std::function<void(std::string_view)> fail;       // ends the session with this status line
    std::function<void()> connected;                  // the readiness exchange completed
    // The session's routes: the viewer's profile (supported) and a signal carried for a re-route.
    std::function<void(const core::StreamProfile&)> profile;
    std::function<void(const signalling::SignalPacket&)> signal;
  };

  // The label of the control data channel.
  static constexpr const char* label = "kestrelvane-control-v1";
  // Most bytes waiting in the channel's send buffer after a send.
  static constexpr std::uint64_t max_buffered_bytes = 131'072;
  // Largest wallpaper image sent or accepted.
  static constexpr std::size_t wallpaper_max_bytes = 20'000;

  ControlChannel() = default;
  ControlChannel(platform::RunLoop& loop, Hooks hooks) : loop_(&loop), hooks_(std::move(hooks)) {}
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  ~ControlChannel() { close(); }

  const std::shared_ptr<MediaDataChannel>& channel() const { return channel_; }
  void attach(std::shared_ptr<MediaDataChannel> channel) { channel_ = std::move(channel); }
  // Attaches `channel` of session `epoch` and takes its messages and state changes: each
  // message goes to its route (receive), and once the channel is open this end sends "ready".
  void bind(std::shared_ptr<MediaDataChannel> channel, const platform::Uuid& epoch);
  // Viewer: binds the host's `channel` of session `epoch` when it is the control channel (its
  // label, ordered) and none is bound yet, and acts on its state now; closes any other.
  void adopt(const std::shared_ptr<MediaDataChannel>& channel, const platform::Uuid& epoch);
  // Acts on the bound channel's state now (it may have opened before it was bound).
  void stateChanged();
  // Detaches the channel's handlers and closes it; idempotent.
  void close();

  bool isOpen() const;
  bool isReady() const { return remote_ready_ && isOpen(); }
  // Notes the other end's "ready"; true for the first, which is to be answered.
  bool noteRemoteReady() { return !std::exchange(remote_ready_, true); }
  // The session is connected: the readiness exchange completed.
  bool isConnected() const { return connected_; }
  // The other end's "ready" named re-routing.
  bool peerSupportsReroute() const { return peer_supports_reroute_; }
  // Arranges what the readiness exchange sets (tests).
  void setConnected(bool connected, bool reroute) { connected_ = connected, peer_supports_reroute_ = reroute; }
  // The bound session's route for "ready": notes the other end's features, answers its first
  // "ready" and marks the session connected once the channel is ready.
  void receiveReady(const signalling::ControlPacket& packet);

  // The kinds this end (the host's when `is_host`) takes; set once by the owner.
  void setRoutes(bool is_host, std::vector<Route> routes);
  // The session's kinds: each checks its payload, notes what the other end shows it handles,
  // and goes to `events` (or, for a profile and a carried signal, to the hooks). Input of
  // another epoch, stale or repeated or at a viewer, and a command this end does not know are dropped.
  void setSessionRoutes(bool is_host, const ControlEvents& events);
  bool viewerSupportsCursor() const { return viewer_cursor_; }
  bool viewerSupportsDisplayControl() const { return viewer_display_control_; }
  bool hostSupportsDisplayControl() const { return host_display_control_; }
  // Arranges what the viewer's profile shows (tests).
  void setViewerFeatures(bool cursor, bool display) { viewer_cursor_ = cursor, viewer_display_control_ = display; }
  // Checks one received message of session `epoch` and hands it to its kind's route. Throws
  // TransportError for a message over the limit or not decodable, for any kind but "ready"
  // before the session is `connected`, for a kind without a route or meant for the other end,
  // and for one that needs the display control the viewer has not shown (`display_control`).
  // A packet of another epoch is dropped.
  void receive(const Bytes& message, const platform::Uuid& epoch, bool connected, bool display_control);

  SendResult send(const signalling::ControlPacket& packet);
  // Sends `packet` on the bound channel; false when its failure ended the session.
  bool deliver(const signalling::ControlPacket& packet);
  // Sends `packet` as one of the bound session's while the session is connected; with `fit`, a
  // packet too large for one message goes shortened or not at all (fitToControlMessageLimit).
  void sendWhenConnected(signalling::ControlPacket packet, bool fit = false);
  // The session's sends: each goes only from its end, once the other end has shown it handles
  // it, and (input and cursor) while no network switch is under way; otherwise nothing goes.
  void sendInput(const core::InputEvent& event, bool rerouting);  // viewer, of this epoch
  void sendCommand(core::MacCommand command);                     // viewer
  void requestDisplay(const core::DisplayRequest& request);       // viewer
  // Host; an image that encodes past the message limit would end the session as congested, so
  // the cursor goes without it instead.
  void sendCursor(const signalling::RemoteCursor& cursor, bool rerouting);
  void sendDisplayState(const core::HostDisplayState& state);  // host
  // Host; a wallpaper too large once encoded is skipped and the session goes on.
  void sendWallpaper(const Bytes& jpeg);
  // This end's "ready" of session `epoch`, naming the features this end has.
  static signalling::ControlPacket ready(const platform::Uuid& epoch);

 private:
  void markReady();

  platform::RunLoop* loop_ = nullptr;
  Hooks hooks_;
  std::shared_ptr<MediaDataChannel> channel_;
  std::shared_ptr<signalling::ControlMailbox> mailbox_;
  std::optional<platform::Uuid> epoch_;
  bool remote_ready_ = false;
  bool connected_ = false;
  bool peer_supports_reroute_ = false;
  bool is_host_ = false;
  std::vector<Route> routes_;
  bool viewer_cursor_ = false;
  bool viewer_display_control_ = false;
  bool host_display_control_ = false;
  std::optional<std::uint64_t> last_input_sequence_;  // host
  platform::Liveness alive_;
};

}  // namespace kv::peer
