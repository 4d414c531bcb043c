#pragma once

// WebRTCPeer: the one connection engine, in either role.
//
// As host it listens on the local network, offers a one-time pairing invitation, joins the
// relay room of that invitation, runs the host half of the pairing handshake, asks its owner
// to approve the viewer, and then negotiates the media session over sealed signals. As viewer
// it reaches a host from an invitation (local network first, relay as fallback), answers the
// host's hello and waits for approval. One object runs one session at a time; disconnect()
// ends it and the same object starts the next.
//
// Everything is reported upward through the on_… callbacks, all called on the main loop;
// progress and failures arrive as the fixed status lines of status_lines.h through on_state.
// A failure after a session started is never thrown: the failing step tears the session down
// and then reports one status line, which is the last the owner sees. Only the synchronous
// entry points (startHosting, connect) throw; when one of them has to wait for this device's
// identity key (read through PeerServices::secrets_queue), what would have been thrown after
// it returned ends the session, is logged, and is reported through on_start_failed instead.
//
// The identity key read through the queue is kept for the life of the peer (it never changes
// while the process runs), so only the first start waits for it; readIdentityAhead() reads it
// before that. Without a queue the store is read at each start, on the main loop.
//
// The peer coordinates; the parts of a session keep their own rules (session_state.h): the
// pairing channel, the control channel, the network-report exchange, the re-route controller
// and the outgoing stream.
//
// Threads: every member is used on the main loop only; debug builds check the entry points.
// Deferred work of a session (transport and listener callbacks, timers, media completions)
// holds the peer weakly together with the session generation current when it was set up, and
// does nothing once the peer is gone or a teardown replaced the generation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_geometry.h"
#include "core/display_request.h"
#include "core/host_display_state.h"
#include "core/input_event.h"
#include "core/mac_command.h"
#include "core/pairing_invitation.h"
#include "core/stream_profile.h"
#include "platform/generation.h"
#include "platform/pixel_buffer.h"
#include "transport/peer/peer_services.h"
#include "transport/peer/session_state.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/network_diagnosis.h"
#include "transport/signalling/network_route.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::peer {

class WebRTCPeer final : public std::enable_shared_from_this<WebRTCPeer>, public ControlEvents {
 public:
  using Uuid = platform::Uuid;
  using StatisticsSummary = std::map<std::string, double>;

  static constexpr std::size_t wallpaper_max_bytes = ControlChannel::wallpaper_max_bytes;
  // First words of every status line that carries direct-connection advice; the owner tests
  // status lines against it.
  static constexpr std::string_view direct_failure_prefix = "Couldn't connect directly.";
  // How long after the other end closed the signalling link a lost media path counts as that
  // end gone (its media path goes silent a few seconds after it does).
  static constexpr double far_end_left_seconds = 15;

  static constexpr const char* control_channel_label = ControlChannel::label;

  // Starts nothing. `services` must name a run loop, a secret store and a network; the other
  // services are needed only by the operations that use them.
  static std::shared_ptr<WebRTCPeer> create(bool is_host, PeerServices services);

  WebRTCPeer(const WebRTCPeer&) = delete;
  WebRTCPeer& operator=(const WebRTCPeer&) = delete;
  ~WebRTCPeer();

  // --- Callbacks (set by the owner after creation; an unset one is skipped) ------------------
  // Besides these, the control packets' (ControlEvents).
  std::function<void(const DecodedFrame&)> on_frame;                    // viewer
  std::function<void(const std::string&)> on_state;                     // a status line
  std::function<void(const Uuid&)> on_authenticated;                    // once per session
  std::function<void(const signalling::PairingRequest&)> on_pairing_request;  // host
  std::function<void()> on_disconnect;                                  // a teardown ended something
  std::function<void(bool)> on_reroute;                                 // network switch begins / ends
  std::function<void(const signalling::NetworkDiagnosis&)> on_network;  // a new diagnosis
  // Host: the viewer lost the picture; the next frame pushed goes as a key frame, and should be
  // one taken anew (MediaSessionObserver::on_picture_lost).
  std::function<void()> on_picture_lost;
  // A start that waited for the identity key failed after startHosting or connect returned:
  // the key could not be read, or what follows it threw. The session is already torn down and
  // the cause logged; no status line follows. `reason` is the sentence to show when the key
  // could not be had (what is wrong with it and what to do, fitting where it is kept); empty
  // when what followed the key threw.
  std::function<void(const std::string& reason)> on_start_failed;

  // --- Entry points -------------------------------------------------------------------------

  // Host: tears down any session, opens the local listener and, once it is ready, offers an
  // invitation ("Ready to pair"). Throws TransportError (unavailable) when not created as
  // host, or what the address lookup throws; and, when the identity key is known or read at
  // once, what its load or the listener throws. Otherwise it reports "Starting local network
  // listener" and returns; the listener opens once the key is read, unless the session was
  // ended or replaced meanwhile, and a failure then goes to on_start_failed.
  void startHosting();
  // Host: approves the pending verified viewer; does nothing unless one is pending with a live
  // invitation.
  void acceptPeer();
  // Host: declines the pending viewer; the session is torn down ("Pairing declined").
  void rejectPeer();
  // Ends whatever runs and returns to idle. Reports no status line; raises on_disconnect, last,
  // when a signalling transport, a media session or a session epoch existed.
  void disconnect();
  // Viewer: connects to a host from its invitation; `lan_reachable` nothing or true tries the
  // local network first, false goes straight to the relay. Throws (changing nothing) for an
  // invitation that is expired or malformed. When the identity key is known or read at once,
  // throws after the teardown when it cannot be loaded; otherwise the host is reached once the
  // key is read, unless the session was ended or replaced meanwhile, and a failure then goes
  // to on_start_failed.
  void connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable);
  // Reads this device's identity key through the secrets queue, so that the first start finds
  // it ready; a failure is logged, told to `failed` (when given, on the main loop) as the
  // sentence to show, and the next start reads again. Nothing without a queue, or when the key
  // is known or already being read.
  void readIdentityAhead(std::function<void(const std::string& reason)> failed = {});
  // Starts a fresh network check, replacing a running one. Not tied to a session.
  void checkNetwork();

  // Host: keeps a supported profile (core::StreamProfile::isSupported) as the host profile and
  // applies it; ignores anything else.
  void setProfile(const core::StreamProfile& profile);
  // Host: whether the media route is on the local network; the bitrate cap applies off it.
  void setRoute(signalling::NetworkRoute route);
  // Host: feeds one captured frame to the outgoing video once a viewer is approved.
  void pushFrame(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns);
  // Host: control packets for the viewer (sent only under their conditions; see each).
  void sendCursor(const signalling::RemoteCursor& cursor);
  void sendGeometry(const core::DisplayGeometry& geometry);
  void sendDisplayState(const core::HostDisplayState& state);
  void sendWallpaper(const Bytes& jpeg);
  // Viewer: control packets for the host (sent only under their conditions; see each).
  // An input event of the current session epoch, unless a network switch is under way.
  void sendInput(const core::InputEvent& event);
  // Once the host has shown it handles display control.
  void sendCommand(core::MacCommand command);
  void requestDisplay(const core::DisplayRequest& request);
  // Viewer: the device's network path changed; asks the host for an ICE restart when the host
  // can re-route.
  void networkChanged();
  // The media connection's figures; an empty map at once when there is no media session. A
  // result that arrives after the session changed is dropped (the completion never runs).
  void readStatistics(std::function<void(StatisticsSummary)> completion);

  // --- Read-only views ----------------------------------------------------------------------
  bool is_host() const { return is_host_; }
  bool viewer_supports_cursor() const { return session_->control.viewerSupportsCursor(); }
  const std::optional<signalling::NetworkReport>& local_network() const { return local_network_; }
  const std::optional<signalling::NetworkReport>& remote_network() const { return session_->reports.remote(); }
  bool peer_supports_reroute() const { return session_->control.peerSupportsReroute(); }
  bool is_rerouting() const { return session_->reroute.isRerouting(); }
  bool viewer_supports_display_control() const { return session_->control.viewerSupportsDisplayControl(); }
  bool host_supports_display_control() const { return session_->control.hostSupportsDisplayControl(); }
  const std::optional<core::PairingInvitation>& pairing_invitation() const { return session_->hosting.invitation(); }
  const std::optional<std::string>& peer_name() const { return session_->pairing.peerName(); }
  const std::optional<Uuid>& session_epoch() const { return session_->epoch; }
  bool is_connected() const { return session_->control.isConnected(); }
  const std::shared_ptr<VideoTrack>& video_track() const { return session_->video_track; }
  const core::StreamProfile& current_profile() const { return current_profile_; }
  const core::StreamProfile& host_profile() const { return host_profile_; }
  signalling::NetworkDiagnosis network_diagnosis() const;
  // When true, the media session gathers relay candidates only.
  bool forces_turn_relay = false;

 private:
  friend struct WebRTCPeerTestAccess;

  WebRTCPeer(bool is_host, PeerServices services);

  platform::RunLoop& loop() const { return *services_.run_loop; }
  // A fresh session of the current generation.
  std::unique_ptr<SessionState> newSession();
  void emitState(std::string_view line);
  // Ends the session, then reports `line`: the last status line the owner sees of it.
  void fail(std::string_view line);
  // A poster, callable from any thread, that runs work on the main loop unless the peer is gone
  // or the session current now has been replaced by then.
  using SessionPoster = std::function<void(std::function<void()>)>;
  SessionPoster sessionPoster();
  // `work(peer, args...)` as a callable that does nothing once the peer is gone or the session
  // current now was replaced: the guard of every deferred piece of a session.
  template <typename Work>
  auto forSession(Work work) {
    return [weak = weak_from_this(), generation = generation_.current(), work = std::move(work)](auto&&... args) {
      if (const auto self = weak.lock(); self && self->generation_.isCurrent(generation)) work(*self, args...);
    };
  }
  // `work(result)` as a callable from any thread that runs it on the main loop while `media` is
  // still the session's media session: a report of a closed or replaced one is dropped.
  template <typename Work>
  auto whileMediaCurrent(const std::shared_ptr<MediaSession>& media, Work work) {
    return [this, post = sessionPoster(), media = std::weak_ptr(media), work = std::move(work)](auto result) {
      post([this, media, work, result = std::move(result)] {
        if (const auto reporting = media.lock(); reporting && session_->media == reporting) work(result);
      });
    };
  }
  // Runs `step`, which may reach the owner; false when the owner ended the session from there.
  bool survives(const std::function<void()>& step);
  // Seconds until the invitation expires, when `at_most_120` at most 120 (the timeout makes
  // anything below 1 or not finite 1).
  double secondsLeft(const core::PairingInvitation& invitation, bool at_most_120) const;
  std::string directFailureText(std::string_view text) const;

  // This device's identity key
  // The answer of one read: the key, or nothing when it could not be had (logged there).
  using IdentityRead = std::optional<signalling::Ed25519PrivateKey>;
  using IdentityUse = std::function<void(WebRTCPeer&, const signalling::Ed25519PrivateKey&)>;
  // Runs `use` with the key: at once when it is known or there is no queue (what the read or
  // `use` throws goes to the caller); otherwise once the read comes back, for the session
  // current now only, with a failure of the read or of `use` ending it (on_start_failed).
  void withIdentity(IdentityUse use);
  // Reads the key on the queue, or joins the read in flight; `done` runs on the main loop.
  void readIdentity(std::function<void(const IdentityRead&)> done);
  // The start that waited for the key failed (the cause is logged): ends the session and tells
  // the owner, with `reason` as the sentence to show (empty: none of its own).
  void startFailed(std::string reason = {});

  // Hosting and the viewer's way in
  void listen(const std::string& host, const signalling::Ed25519PrivateKey& identity);
  void reachHost(const signalling::Ed25519PrivateKey& identity, const core::PairingInvitation& invitation,
                 std::optional<bool> lan_reachable);
  HostInvitation::Hooks hostingHooks();
  void armConnectionTimeout(double seconds);
  void connectThroughRelay(const core::PairingInvitation& invitation);

  // Signalling session
  bool adopt(const std::shared_ptr<signalling::SignalingTransport>& transport, const core::PairingInvitation& invitation,
             bool is_relay);
  SignallingLink::Hooks linkHooks();
  void signalingDidFail();
  void sendHostHello();
  // A received wire message; one that is refused ends the session with `failure_line`.
  void receiveWire(const Bytes& frame, std::string_view failure_line);
  void handleWireMessage(const Bytes& frame);
  void handleHostHello(const signalling::WireMessage& message);
  void handleClientHello(const signalling::WireMessage& message);
  void sendWire(const Bytes& payload);

  // Sealed signals
  void sendSignal(const signalling::SignalPacket& packet);
  void handleSignal(const signalling::SignalPacket& packet);
  void handlePeerNetwork(const signalling::SignalPacket& packet);
  void notifyAuthenticatedOnce();

  // Media negotiation and what the media session reports
  // Makes the session's media session (on the media queue when there is one), then runs `then`
  // on the main loop with it in place, then the signals held meanwhile. Throws TransportError
  // when none can be made for this session; a failure once begun ends the session.
  void createPeerConnection(std::function<void()> then);
  void adoptMediaSession(const std::shared_ptr<MediaSession>& session, const std::function<void()>& then);
  MediaNegotiation::Hooks negotiationHooks();
  void finishRerouteIfThrough();
  MediaSessionObserver mediaObserver(const std::shared_ptr<MediaSession>& session);
  void handleIceConnectionState(IceConnectionState state);
  void attachRemoteVideoTrack(const std::shared_ptr<VideoTrack>& track);

  // Network re-route
  void beginReroute();
  void finishReroute();
  RerouteController::Hooks rerouteHooks();
  void sendRestartSignal();

  // Control channel
  ControlChannel::Hooks controlHooks();
  void sendViewerProfile();
  void applyProfile(const core::StreamProfile& profile);

  const bool is_host_;
  PeerServices services_;

  // Kept across sessions
  std::optional<signalling::NetworkReport> local_network_;
  core::StreamProfile current_profile_ = core::StreamProfile::high_refresh();
  core::StreamProfile host_profile_ = core::StreamProfile::high_refresh();
  std::shared_ptr<bool> network_check_cancelled_;  // the running check's cancellation flag
  // This device's identity key once read through the queue; nothing in the process replaces it.
  std::optional<signalling::Ed25519PrivateKey> identity_;
  // Waiting for the read in flight; empty when none is.
  std::vector<std::function<void(const IdentityRead&)>> identity_waiters_;
  // Why the last read had no key, as the sentence to show; empty after a read that had one.
  std::string identity_failure_;

  // The current session, replaced whole by the teardown together with its generation.
  std::unique_ptr<SessionState> session_;
  platform::Generation generation_;
};

}  // namespace kv::peer
