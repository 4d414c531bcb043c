#pragma once

// A media engine for tests: sessions that make plausible descriptions with a DTLS fingerprint,
// keep them, track the offer/answer state and record everything they are told. Completions
// run at once (inside the call) unless a test holds them; observer events are raised by the
// test.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/peer/media_session.h"

namespace kv::peer {

class FakeDataChannel final : public MediaDataChannel {
 public:
  explicit FakeDataChannel(std::string label, bool ordered = true) : label_(std::move(label)), ordered_(ordered) {}

  std::string label() const override { return label_; }
  bool isOrdered() const override { return ordered_; }
  DataChannelState readyState() const override { return state; }
  std::uint64_t bufferedAmount() const override { return buffered_amount; }
  bool sendText(const std::string& text) override;
  void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
  void close() override { state = DataChannelState::closed; }

  // Changes the state and reports it.
  void moveTo(DataChannelState new_state);
  const Handlers& handlers() const { return handlers_; }

  DataChannelState state = DataChannelState::connecting;
  std::uint64_t buffered_amount = 0;
  bool refuse_sends = false;
  std::vector<std::string> sent;

 private:
  std::string label_;
  bool ordered_;
  Handlers handlers_;
};

class FakeVideoTrack final : public VideoTrack {
 public:
  void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) override { renderers.push_back(renderer); }
  void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) override;
  void setEnabled(bool value) override { enabled = value; }

  bool enabled = true;
  std::vector<std::shared_ptr<VideoRenderer>> renderers;
};

class FakeMediaSession final : public MediaSession {
 public:
  explicit FakeMediaSession(MediaConfiguration configuration, int index)
      : configuration(std::move(configuration)), index_(index) {}

  void setObserver(MediaSessionObserver value) override { observer = std::move(value); }
  std::shared_ptr<VideoTrack> addScreenTrack() override;
  std::shared_ptr<MediaDataChannel> createDataChannel(const std::string& label) override;
  void createOffer(DescriptionCompletion completion) override;
  void createAnswer(DescriptionCompletion completion) override;
  void setLocalDescription(const SessionDescription& description, Completion completion) override;
  void setRemoteDescription(const SessionDescription& description, Completion completion) override;
  void addIceCandidate(const IceCandidate& candidate) override { added_candidates.push_back(candidate); }
  std::optional<SessionDescription> localDescription() const override { return local; }
  std::optional<SessionDescription> remoteDescription() const override { return remote; }
  SignallingState signalingState() const override { return signaling_state; }
  IceConnectionState iceConnectionState() const override { return ice_state; }
  void setIceServers(const std::vector<signalling::IceServer>& servers) override { configuration.ice_servers = servers; }
  void restartIce() override { ++ice_restarts; }
  void adaptOutputFormat(int width, int height, int fps) override { adapted_formats.push_back({width, height, fps}); }
  void pushFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) override;
  void setEncodingParameters(const EncodingParameters& parameters) override { encodings.push_back(parameters); }
  bool setBitrateBounds(std::int64_t min_bps, std::int64_t current_bps, std::int64_t max_bps) override;
  void readStatistics(std::function<void(StatisticsReport)> completion) override;
  void close() override { is_closed = true; }

  // Completes a held remote description (see hold_remote_descriptions).
  void releaseRemoteDescription(std::optional<std::string> error = std::nullopt);

  MediaConfiguration configuration;
  MediaSessionObserver observer;
  std::optional<SessionDescription> local;
  std::optional<SessionDescription> remote;
  SignallingState signaling_state = SignallingState::stable;
  IceConnectionState ice_state = IceConnectionState::fresh;
  bool is_closed = false;

  // Knobs.
  std::optional<std::string> offer_error;
  std::optional<std::string> answer_error;
  std::optional<std::string> local_description_error;
  std::optional<std::string> remote_description_error;
  bool hold_remote_descriptions = false;
  bool omit_fingerprint = false;
  bool refuse_data_channel = false;
  bool refuse_bitrate_bounds = false;
  StatisticsReport statistics;
  std::function<void(std::function<void(StatisticsReport)>)> hold_statistics;  // set: the test answers

  // Records.
  struct Format {
    int width, height, fps;
    bool operator==(const Format&) const = default;
  };
  struct Bounds {
    std::int64_t min, current, max;
    bool operator==(const Bounds&) const = default;
  };
  std::vector<IceCandidate> added_candidates;
  std::vector<SessionDescription> remote_descriptions_set;
  int ice_restarts = 0;
  int offers_made = 0;
  std::vector<Format> adapted_formats;
  std::vector<std::int64_t> pushed_timestamps;
  std::vector<EncodingParameters> encodings;
  std::vector<Bounds> bitrate_bounds;
  std::shared_ptr<FakeVideoTrack> screen_track;
  std::shared_ptr<FakeDataChannel> data_channel;

 private:
  std::string makeSdp(const char* kind) const;
  void applyRemote(const SessionDescription& description);

  int index_;
  std::optional<SessionDescription> held_remote_;
  Completion held_completion_;
};

class FakeMediaEngine final : public MediaEngine {
 public:
  std::shared_ptr<MediaSession> createSession(const MediaConfiguration& configuration) override;

  bool refuse_sessions = false;
  // Applied to every new session before it is handed out.
  std::function<void(FakeMediaSession&)> prepare;
  std::vector<std::shared_ptr<FakeMediaSession>> sessions;
};

}  // namespace kv::peer
