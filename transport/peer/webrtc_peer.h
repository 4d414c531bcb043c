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
// entry points (startHosting, connect) throw.
//
// Threads: every member is used on the main loop only. Deferred work of a session (transport
// and listener callbacks, timers, media completions) holds the peer weakly together with the
// session generation current when it was set up, and does nothing once the peer is gone or
// a teardown replaced the generation.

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
#include "platform/bytes.h"
#include "platform/encoding.h"
#include "platform/pixel_buffer.h"
#include "platform/run_loop.h"
#include "transport/peer/frame_relay.h"
#include "transport/peer/media_session.h"
#include "transport/peer/peer_services.h"
#include "transport/peer/signaling_network.h"
#include "transport/signalling/control_mailbox.h"
#include "transport/signalling/control_packet.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/network_diagnosis.h"
#include "transport/signalling/network_report.h"
#include "transport/signalling/network_route.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/secure_signaling.h"
#include "transport/signalling/signal_packet.h"
#include "transport/signalling/signaling_transport.h"
#include "transport/signalling/trusted_viewers.h"
#include "transport/signalling/wire_message.h"

namespace kv::peer {

class WebRTCPeer final : public std::enable_shared_from_this<WebRTCPeer> {
 public:
  using Uuid = platform::Uuid;
  using StatisticsSummary = std::map<std::string, double>;

  // Largest wallpaper image sent or accepted.
  static constexpr std::size_t wallpaper_max_bytes = 20'000;
  // Bitrate cap while the media route is off the local network.
  static constexpr std::int64_t remote_max_bitrate_bps = 20'000'000;
  // First words of every status line that carries direct-connection advice; the owner tests
  // status lines against it.
  static constexpr std::string_view direct_failure_prefix = "Couldn't connect directly.";
  // When true, the media library renders without a playout delay; read when the first media
  // session of the process is prepared.
  static inline bool renders_without_playout_delay = true;

  // The label of the control data channel.
  static constexpr const char* control_channel_label = "kestrelvane-control-v1";

  // Starts nothing. `services` must name a run loop, a secret store and a network; the other
  // services are needed only by the operations that use them.
  static std::shared_ptr<WebRTCPeer> create(bool is_host, PeerServices services);

  WebRTCPeer(const WebRTCPeer&) = delete;
  WebRTCPeer& operator=(const WebRTCPeer&) = delete;
  ~WebRTCPeer();

  // --- Callbacks (set by the owner after creation; an unset one is skipped) ------------------
  std::function<void(const DecodedFrame&)> on_frame;                    // viewer
  std::function<void(const core::InputEvent&)> on_input;                // host
  std::function<void(const core::DisplayGeometry&)> on_geometry;        // viewer
  std::function<void(const std::string&)> on_state;                     // a status line
  std::function<void(const Uuid&)> on_authenticated;                    // once per session
  std::function<void(const signalling::PairingRequest&)> on_pairing_request;  // host
  std::function<void()> on_disconnect;                                  // a teardown ended something
  std::function<void(const core::HostDisplayState&)> on_display_state;  // viewer
  std::function<void(const core::DisplayRequest&)> on_display_request;  // host
  std::function<void()> on_viewer_display_control;                      // host
  std::function<void(const Bytes&)> on_wallpaper;                       // viewer
  std::function<void(core::MacCommand)> on_command;                     // host
  std::function<void(const signalling::RemoteCursor&)> on_cursor;      // viewer
  std::function<void(bool)> on_reroute;                                 // network switch begins / ends
  std::function<void(const signalling::NetworkDiagnosis&)> on_network;  // a new diagnosis

  // --- Entry points -------------------------------------------------------------------------

  // Host: tears down any session, opens the local listener and, once it is ready, offers an
  // invitation ("Ready to pair"). Throws TransportError (unavailable) when not created as
  // host; otherwise what the address lookup, the identity load or the listener throws.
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
  // invitation that is expired or malformed; throws after the teardown when the identity key
  // cannot be loaded.
  void connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable);
  // Starts a fresh network check, replacing a running one. Not tied to a session.
  void checkNetwork();

  // The profiles a host takes: width 320...4096, height 180...4096, 1...120 fps,
  // 500,000...150,000,000 bit/s, codec "H264" in any case.
  static bool isSupportedStreamProfile(const core::StreamProfile& profile);

  // Host: keeps a valid profile (width 320...4096, height 180...4096, 1...120 fps,
  // 500,000...150,000,000 bit/s, codec "H264" in any case) as the host profile and applies it;
  // ignores anything else.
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
  bool viewer_supports_cursor() const { return viewer_supports_cursor_; }
  const std::optional<signalling::NetworkReport>& local_network() const { return local_network_; }
  const std::optional<signalling::NetworkReport>& remote_network() const { return remote_network_; }
  bool peer_supports_reroute() const { return peer_supports_reroute_; }
  bool is_rerouting() const { return is_rerouting_; }
  bool viewer_supports_display_control() const { return viewer_supports_display_control_; }
  bool host_supports_display_control() const { return host_supports_display_control_; }
  const std::optional<core::PairingInvitation>& pairing_invitation() const { return pairing_invitation_; }
  const std::optional<std::string>& peer_name() const { return peer_name_; }
  const std::optional<Uuid>& session_epoch() const { return session_epoch_; }
  bool is_connected() const { return is_connected_; }
  const std::shared_ptr<VideoTrack>& video_track() const { return video_track_; }
  const core::StreamProfile& current_profile() const { return current_profile_; }
  const core::StreamProfile& host_profile() const { return host_profile_; }
  signalling::NetworkDiagnosis network_diagnosis() const;
  // When true, the media session gathers relay candidates only.
  bool forces_turn_relay = false;

 private:
  friend struct WebRTCPeerTestAccess;

  WebRTCPeer(bool is_host, PeerServices services);

  platform::RunLoop& loop() const { return *services_.run_loop; }
  void emitState(std::string_view line);
  // A poster, callable from any thread, that runs work on the main loop unless the peer is gone
  // or the session current now has been replaced by then.
  using SessionPoster = std::function<void(std::function<void(WebRTCPeer&)>)>;
  SessionPoster sessionPoster();
  bool invitationIsLive(const core::PairingInvitation& invitation) const;
  // Seconds until the invitation expires, at least 1 and, when `at_most_120`, at most 120.
  double secondsLeft(const core::PairingInvitation& invitation, bool at_most_120) const;

  // Hosting
  void listenerStateChanged(SignalingListener* listener, SignalingListener::State state, const std::string& host,
                            const signalling::Ed25519PrivateKey& identity);
  void listenerAccepted(PendingTransport connection);
  void joinRelayRoom(const core::PairingInvitation& invitation);
  void relayRoomDidJoin(const std::shared_ptr<signalling::SignalingTransport>& relay);
  void relayRoomDidFail(const std::shared_ptr<signalling::SignalingTransport>& relay);
  void scheduleRelayRejoin();
  void armConnectionTimeout(double seconds);
  void connectionTimeoutElapsed();
  void handleNetworkCheckResult(const signalling::NetworkReport& report);

  // Signalling session
  bool adoptLocalConnection(const PendingTransport& connection, const core::PairingInvitation& invitation);
  bool adoptRelayConnection(const PendingTransport& relay, const core::PairingInvitation& invitation);
  bool adopt(const std::shared_ptr<signalling::SignalingTransport>& transport, const core::PairingInvitation& invitation,
             bool is_relay);
  void signalingDidBecomeReady(const std::shared_ptr<signalling::SignalingTransport>& transport);
  void signalingDidReceive(const Bytes& frame, const std::shared_ptr<signalling::SignalingTransport>& transport);
  void signalingDidFail(const std::shared_ptr<signalling::SignalingTransport>& transport);
  void sendHostHello();
  void handleWireMessage(const Bytes& frame);
  void handleHostHello(const signalling::WireMessage& message);
  void handleClientHello(const signalling::WireMessage& message);
  void sendWireMessage(const signalling::WireMessage& message);

  // Viewer
  void lanFallbackElapsed();
  void connectThroughRelay(const core::PairingInvitation& invitation);

  // Sealed signals
  void sendSignal(const signalling::SignalPacket& packet);
  void handleSignal(const signalling::SignalPacket& packet);
  void handleAuthorized(const signalling::SignalPacket& packet);
  void handleDescription(const signalling::SignalPacket& packet);
  void handleRemoteCandidate(const signalling::SignalPacket& packet);
  void handlePeerNetwork(const signalling::SignalPacket& packet);
  void notifyAuthenticatedOnce();
  std::string directFailureText(std::string_view text) const;

  // Media negotiation
  void createPeerConnection();
  void makeOffer();
  void makeAnswer();
  void localDescriptionCreated(const std::optional<SessionDescription>& description,
                               const std::optional<std::string>& error);
  void applyLocalDescription(const SessionDescription& description);
  void localDescriptionDidSet(const std::optional<std::string>& error, SessionDescriptionType type,
                              const std::string& sdp);
  void remoteDescriptionDidSet(const std::optional<std::string>& error);
  void flushPendingIce();
  void restartIceIfDue();
  void signalLocalCandidate(const IceCandidate& candidate);
  // The media connection's ICE is connected or completed.
  bool iceIsConnected() const;
  // The observer of a new media session: each report hops onto the main loop and acts only while
  // that session is still the current one.
  MediaSessionObserver mediaObserver(const std::shared_ptr<MediaSession>& session);

  // Media session reports
  void handleIceConnectionState(IceConnectionState state);
  void adoptControlChannel(const std::shared_ptr<MediaDataChannel>& channel);
  void attachRemoteVideoTrack(const std::shared_ptr<VideoTrack>& track);

  // Network re-route
  void beginReroute();
  void finishReroute();
  void openRerouteRelay();
  void rerouteRelayDidBecomeReady(const std::shared_ptr<signalling::SignalingTransport>& relay);
  void rerouteRelayDidReceive(const Bytes& frame);
  void rerouteRelayDidFail();
  void sendRestartSignal();

  // Control channel
  void bindControlMailbox(const std::shared_ptr<MediaDataChannel>& channel);
  void receiveControlMessage(const Bytes& message);
  void controlQueueOverflowed();
  void handleControlPacket(const Bytes& message);
  void handleControlChannelState(const std::shared_ptr<MediaDataChannel>& channel);
  void sendReady();
  void markControlReady();
  void sendViewerProfile();

  // Streaming and control sends
  void scheduleTrailingFrame();
  void applyProfile(const core::StreamProfile& profile);
  void sendControlPacket(const signalling::ControlPacket& packet);
  bool controlChannelIsOpen() const;

  const bool is_host_;
  PeerServices services_;

  // Kept across sessions
  std::optional<signalling::NetworkReport> local_network_;
  std::shared_ptr<signalling::ControlMailbox> control_mailbox_;
  core::StreamProfile current_profile_ = core::StreamProfile::high_refresh();
  core::StreamProfile host_profile_ = core::StreamProfile::high_refresh();
  std::shared_ptr<bool> network_check_cancelled_;  // the running check's cancellation flag

  // Session state (reset by disconnect)
  bool viewer_supports_cursor_ = false;
  std::optional<signalling::NetworkReport> remote_network_;
  bool peer_supports_reroute_ = false;
  bool is_rerouting_ = false;
  bool viewer_supports_display_control_ = false;
  bool host_supports_display_control_ = false;
  std::optional<core::PairingInvitation> pairing_invitation_;
  std::optional<std::string> peer_name_;
  std::optional<Uuid> session_epoch_;
  bool is_connected_ = false;
  std::shared_ptr<VideoTrack> video_track_;
  std::shared_ptr<FrameRelay> frame_relay_;  // viewer: on the received track
  // The newest frame pushed, offered once more after a frame interval of quiet (see pushFrame).
  platform::PixelBufferRef last_frame_;
  std::int64_t last_frame_ns_ = 0;
  std::uint64_t frames_pushed_ = 0;
  platform::ScheduledTask trailing_frame_task_;
  std::int64_t last_buffer_width_ = 0;
  std::int64_t last_buffer_height_ = 0;
  std::optional<signalling::Ed25519PrivateKey> identity_;
  std::unique_ptr<SignalingListener> listener_;
  std::shared_ptr<signalling::SignalingTransport> signaling_;
  std::shared_ptr<signalling::SignalingTransport> pending_relay_;
  platform::ScheduledTask lan_fallback_task_;
  std::vector<signalling::IceServer> ice_servers_;
  bool is_relay_signaling_ = false;
  std::optional<signalling::PairingHandshake> handshake_;
  std::optional<signalling::SecureSignaling> secure_channel_;
  std::optional<core::PairingInvitation> remote_invitation_;
  bool handshake_verified_ = false;
  bool is_accepted_ = false;
  bool did_notify_authenticated_ = false;
  bool has_remote_control_ready_ = false;
  Uuid generation_;
  platform::ScheduledTask timeout_task_;
  std::shared_ptr<MediaSession> peer_connection_;
  std::shared_ptr<MediaDataChannel> control_channel_;
  std::vector<IceCandidate> pending_ice_;
  std::optional<core::DisplayGeometry> pending_geometry_;
  std::optional<core::StreamProfile> last_bwe_profile_;
  std::optional<std::uint64_t> last_input_sequence_;
  bool is_setting_remote_description_ = false;
  std::optional<Bytes> session_token_;
  std::shared_ptr<signalling::SignalingTransport> reroute_relay_;
  bool reroute_relay_ready_ = false;
  platform::ScheduledTask reroute_task_;
  platform::ScheduledTask reroute_retry_task_;
  platform::ScheduledTask spare_relay_task_;
  double last_restart_uptime_ = 0;
  bool route_is_local_ = true;
  bool peer_supports_network_ = false;
  bool did_send_network_ = false;
  // Host: rejoining the relay room after the adopted transport failed before a hello was
  // verified waits a little longer after each failure, so a room that keeps failing is not
  // hammered until the invitation expires.
  platform::ScheduledTask relay_rejoin_task_;
  int relay_failures_ = 0;
};

}  // namespace kv::peer
