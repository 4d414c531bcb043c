/*
 * Drives the offer/answer and candidate exchange against a MediaSession, with every asynchronous
 * completion brought back through hooks_.post before it touches any state. makeDescription creates
 * and sets a local description, and localDescriptionSet then signals it. receiveDescription checks
 * a signal and sets it as remote; remoteDescriptionSet then adds the candidates held in pending_
 * and, on the viewer, makes the answer. While setting_remote_ is true a second description is
 * refused and arriving candidates keep queueing.
 */
#include "transport/peer/media_negotiation.h"

#include <utility>

#include "platform/log.h"
#include "transport/peer/status_lines.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;

// A description is taken to carry a sha-256 DTLS fingerprint only when this text occurs somewhere
// in its SDP, both on receipt and in fingerprintsExchanged.
constexpr std::string_view kFingerprintLine = "a=fingerprint:sha-256 ";

bool hasFingerprint(const std::optional<SessionDescription>& description) {
  return description && description->sdp.find(kFingerprintLine) != std::string::npos;
}

}  // namespace

void MediaNegotiation::attach(std::shared_ptr<MediaSession> media, std::optional<platform::Uuid> epoch) {
  media_ = std::move(media);
  epoch_ = epoch;
}

void MediaNegotiation::makeDescription(bool offer) {
  if (!media_) return;
  // A creation error is dropped here. Two posts follow, one after creation and one after setting,
  // so media_ and localDescriptionSet are only used from the main loop. The type and SDP are
  // captured by value, so the set completion carries its own copy of what it will send.
  auto created = [this](std::optional<SessionDescription> description, std::optional<std::string> error) {
    if (!description || error) return;
    hooks_.post([this, description = std::move(*description)] {
      media_->setLocalDescription(description, [this, type = description.type,
                                                sdp = description.sdp](std::optional<std::string> set_error) {
        hooks_.post([this, set_error = std::move(set_error), type, sdp] { localDescriptionSet(set_error, type, sdp); });
      });
    });
  };
  if (offer) {
    media_->createOffer(std::move(created));
  } else {
    media_->createAnswer(std::move(created));
  }
}

void MediaNegotiation::localDescriptionSet(const std::optional<std::string>& error, SessionDescriptionType type,
                                           const std::string& sdp) {
  if (error) return hooks_.fail(status::description_not_set);
  const SignalPacket packet{
      .kind = type == SessionDescriptionType::offer ? SignalPacket::kind_offer : SignalPacket::kind_answer,
      .epoch = epoch_, .sdp = sdp};
  // Sending may end the session and this part with it; what follows runs on the owner.
  const auto sent = hooks_.local_sent;
  // If the send does not succeed, the session fails with description_not_sent and local_sent is
  // never reported.
  if (!platform::succeedsOrLogs("peer", "local description not sent", [&] { hooks_.send(packet); })) {
    return hooks_.fail(status::description_not_sent);
  }
  sent(type);
}

void MediaNegotiation::receiveDescription(const SignalPacket& packet, bool is_connected) {
  const bool is_offer = packet.kind == SignalPacket::kind_offer;
  // Breaking any rule throws before any state changes. The check is_offer == is_host_ rejects a
  // description from this end's own role: a host never takes an offer, and a viewer never takes an
  // answer.
  if (!media_ || packet.epoch != epoch_ || !packet.sdp || packet.sdp->size() > max_description_bytes ||
      is_offer == is_host_ || setting_remote_ || packet.sdp->find(kFingerprintLine) == std::string::npos) {
    throw TransportError::authentication();
  }
  // A remote description is already set, so this one is a renegotiation. It is taken only while
  // connected, and only when the host is waiting on its own offer or the viewer is stable.
  if (media_->remoteDescription()) {
    const SignallingState expected = is_host_ ? SignallingState::have_local_offer : SignallingState::stable;
    if (!is_connected || media_->signalingState() != expected) throw TransportError::authentication();
  }
  // This is set before the call so that a second description, or a candidate arriving before the
  // posted completion runs, is refused or queued.
  setting_remote_ = true;
  const SessionDescription description{is_offer ? SessionDescriptionType::offer : SessionDescriptionType::answer,
                                       *packet.sdp};
  media_->setRemoteDescription(description, [this](std::optional<std::string> error) {
    hooks_.post([this, error = std::move(error)] { remoteDescriptionSet(error); });
  });
}

void MediaNegotiation::remoteDescriptionSet(const std::optional<std::string>& error) {
  setting_remote_ = false;
  if (error) return hooks_.fail(status::description_rejected);
  if (media_->remoteDescription()) {
    // std::exchange leaves pending_ empty, so each queued candidate is added exactly once.
    for (const IceCandidate& candidate : std::exchange(pending_, {})) media_->addIceCandidate(candidate);
  }
  // The viewer answers each remote offer it accepts; the host's offer has already gone out.
  if (!is_host_) makeDescription(/*offer=*/false);
  hooks_.remote_set();
}

void MediaNegotiation::receiveCandidate(const SignalPacket& packet) {
  if (!media_ || packet.epoch != epoch_ || !packet.candidate || packet.candidate->size() > max_candidate_bytes ||
      !packet.candidate_line || *packet.candidate_line < 0 || *packet.candidate_line > max_candidate_line) {
    throw TransportError::malformed();
  }
  IceCandidate candidate{*packet.candidate, packet.candidate_mid, *packet.candidate_line};
  // A candidate waits while no remote description exists or one is being set; with 128 already
  // queued, the next one throws.
  if (!media_->remoteDescription() || setting_remote_) {
    if (pending_.size() >= max_pending_candidates) throw TransportError::malformed();
    pending_.push_back(std::move(candidate));
    return;
  }
  media_->addIceCandidate(candidate);
}

void MediaNegotiation::sendCandidate(const IceCandidate& candidate, bool is_connected) {
  const SignalPacket packet{.kind = SignalPacket::kind_ice, .epoch = epoch_, .candidate = candidate.sdp,
                            .candidate_mid = candidate.sdp_mid, .candidate_line = candidate.sdp_mline_index};
  const bool sent = platform::succeedsOrLogs("peer", "local candidate not sent", [&] { hooks_.send(packet); });
  // A connected session survives a candidate that could not be signalled; only an unconnected one
  // fails.
  if (!sent && !is_connected) hooks_.fail(status::route_not_signalled);
}

void MediaNegotiation::restartIceIfDue(double now, const std::vector<signalling::IceServer>& ice_servers) {
  // The comparison is strict: after a restart at now 5.0, calls up to and including 6.0 are
  // skipped, and 6.01 restarts.
  if (!is_host_ || !media_ || !(now - last_restart_ > min_restart_spacing)) return;
  last_restart_ = now;
  if (!ice_servers.empty()) media_->setIceServers(ice_servers);
  media_->restartIce();
  makeDescription(/*offer=*/true);
}

bool MediaNegotiation::iceIsConnected() const {
  return media_ && isIceUp(media_->iceConnectionState());
}

bool MediaNegotiation::fingerprintsExchanged() const {
  return media_ && hasFingerprint(media_->localDescription()) && hasFingerprint(media_->remoteDescription());
}

}  // namespace kv::peer
