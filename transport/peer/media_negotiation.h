#pragma once

// The offer/answer and ICE candidate exchange of one media session, as sealed signals.
//
// The host offers and the viewer answers. A received description must be of this session's
// epoch, at most max_description_bytes, carry a DTLS fingerprint and come from the other role;
// after the first one (an ICE restart) only while the session is connected and the media
// session expects it. Only one remote description is set at a time; candidates that arrive
// before it is set wait (at most max_pending_candidates) and are added once it is. A received
// signal that breaks a rule throws TransportError and changes nothing.
//
// Completions of the media session come back through hooks.post, which must drop them once the
// session has ended. The owner may destroy this part from inside any hook: nothing of it is used
// after one returns. One per session, on the main loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "transport/peer/media_session.h"
#include "transport/signalling/signal_packet.h"

namespace kv::peer {

class MediaNegotiation {
 public:
  static constexpr std::size_t max_description_bytes = 131'072;
  static constexpr std::size_t max_candidate_bytes = 4'096;
  static constexpr std::int32_t max_candidate_line = 15;
  static constexpr std::size_t max_pending_candidates = 128;
  // Least time between two ICE restarts the host makes.
  static constexpr double min_restart_spacing = 1.0;

  struct Hooks {
    std::function<void(std::function<void()>)> post;  // runs work later unless the session ended
    std::function<void(const signalling::SignalPacket&)> send;  // throws when the signal cannot go
    std::function<void(std::string_view)> fail;  // ends the session with this status line
    std::function<void(SessionDescriptionType)> local_sent;  // a local description went out
    std::function<void()> remote_set;  // a remote description was set; the viewer's answer is under way
  };

  MediaNegotiation(bool is_host, Hooks hooks) : is_host_(is_host), hooks_(std::move(hooks)) {}
  MediaNegotiation(const MediaNegotiation&) = delete;
  MediaNegotiation& operator=(const MediaNegotiation&) = delete;

  // The media session to negotiate, of session `epoch`.
  void attach(std::shared_ptr<MediaSession> media, std::optional<platform::Uuid> epoch);
  // Creates an offer or answer, sets it and sends it. A description that cannot be created is
  // not reported (the owner's timeout ends the attempt); one that cannot be set or sent fails.
  void makeDescription(bool offer);
  void receiveDescription(const signalling::SignalPacket& packet, bool is_connected);
  void receiveCandidate(const signalling::SignalPacket& packet);
  // Sends a local candidate; one that cannot be sent fails the session unless it is connected.
  void sendCandidate(const IceCandidate& candidate, bool is_connected);
  // Host: restarts ICE with `ice_servers` (kept when empty) and offers again, unless the last
  // restart was less than min_restart_spacing before `now`.
  void restartIceIfDue(double now, const std::vector<signalling::IceServer>& ice_servers);

  bool iceIsConnected() const;
  // Both descriptions are set and each carries a DTLS fingerprint.
  bool fingerprintsExchanged() const;
  bool isSettingRemoteDescription() const { return setting_remote_; }
  std::size_t pendingCandidateCount() const { return pending_.size(); }

 private:
  void localDescriptionSet(const std::optional<std::string>& error, SessionDescriptionType type, const std::string& sdp);
  void remoteDescriptionSet(const std::optional<std::string>& error);

  const bool is_host_;
  Hooks hooks_;
  std::shared_ptr<MediaSession> media_;
  std::optional<platform::Uuid> epoch_;
  std::vector<IceCandidate> pending_;
  bool setting_remote_ = false;
  double last_restart_ = 0;
};

}  // namespace kv::peer
