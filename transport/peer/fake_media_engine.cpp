#include "transport/peer/fake_media_engine.h"

#include <algorithm>
#include <utility>

namespace kv::peer {

bool FakeDataChannel::sendText(const std::string& text) {
  if (refuse_sends || state != DataChannelState::open) return false;
  sent.push_back(text);
  return true;
}

void FakeDataChannel::moveTo(DataChannelState new_state) {
  state = new_state;
  if (const auto handler = handlers_.on_state_change) handler();
}

void FakeVideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  renderers.erase(std::remove(renderers.begin(), renderers.end(), renderer), renderers.end());
}

std::shared_ptr<VideoTrack> FakeMediaSession::addScreenTrack() {
  screen_track = std::make_shared<FakeVideoTrack>();
  return screen_track;
}

std::shared_ptr<MediaDataChannel> FakeMediaSession::createDataChannel(const std::string& label) {
  if (refuse_data_channel) return nullptr;
  data_channel = std::make_shared<FakeDataChannel>(label);
  return data_channel;
}

std::string FakeMediaSession::makeSdp(const char* kind) const {
  std::string sdp = "v=0\r\no=- " + std::to_string(index_) + " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  sdp += std::string("a=kind:") + kind + "\r\n";
  sdp += "a=ice-ufrag:u" + std::to_string(index_) + "r" + std::to_string(ice_restarts) + "\r\n";
  if (!omit_fingerprint) sdp += "a=fingerprint:sha-256 AB:CD:EF\r\n";
  return sdp;
}

void FakeMediaSession::createOffer(DescriptionCompletion completion) {
  ++offers_made;
  if (offer_error) return completion(std::nullopt, offer_error);
  completion(SessionDescription{SessionDescriptionType::offer, makeSdp("offer")}, std::nullopt);
}

void FakeMediaSession::createAnswer(DescriptionCompletion completion) {
  if (answer_error) return completion(std::nullopt, answer_error);
  completion(SessionDescription{SessionDescriptionType::answer, makeSdp("answer")}, std::nullopt);
}

void FakeMediaSession::setLocalDescription(const SessionDescription& description, Completion completion) {
  if (local_description_error) return completion(local_description_error);
  local = description;
  signaling_state =
      description.type == SessionDescriptionType::offer ? SignallingState::have_local_offer : SignallingState::stable;
  completion(std::nullopt);
}

void FakeMediaSession::applyRemote(const SessionDescription& description) {
  remote = description;
  remote_descriptions_set.push_back(description);
  signaling_state =
      description.type == SessionDescriptionType::offer ? SignallingState::have_remote_offer : SignallingState::stable;
}

void FakeMediaSession::setRemoteDescription(const SessionDescription& description, Completion completion) {
  if (hold_remote_descriptions) {
    held_remote_ = description;
    held_completion_ = std::move(completion);
    return;
  }
  if (remote_description_error) return completion(remote_description_error);
  applyRemote(description);
  completion(std::nullopt);
}

void FakeMediaSession::releaseRemoteDescription(std::optional<std::string> error) {
  auto completion = std::exchange(held_completion_, nullptr);
  if (!completion || !held_remote_) return;
  if (!error) applyRemote(*held_remote_);
  held_remote_.reset();
  completion(std::move(error));
}

void FakeMediaSession::pushFrame(const platform::PixelBufferRef&, std::int64_t timestamp_ns) {
  pushed_timestamps.push_back(timestamp_ns);
}

bool FakeMediaSession::setBitrateBounds(std::int64_t min_bps, std::int64_t current_bps, std::int64_t max_bps) {
  bitrate_bounds.push_back({min_bps, current_bps, max_bps});
  return !refuse_bitrate_bounds;
}

void FakeMediaSession::readStatistics(std::function<void(StatisticsReport)> completion) {
  if (hold_statistics) return hold_statistics(std::move(completion));
  completion(statistics);
}

std::shared_ptr<MediaSession> FakeMediaEngine::createSession(const MediaConfiguration& configuration) {
  if (refuse_sessions) return nullptr;
  auto session = std::make_shared<FakeMediaSession>(configuration, static_cast<int>(sessions.size()) + 1);
  if (prepare) prepare(*session);
  sessions.push_back(session);
  return session;
}

}  // namespace kv::peer
