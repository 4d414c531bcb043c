#pragma once

// The media side of one viewing session, as the peer drives it: one WebRTC peer connection with
// the host's outgoing screen track, the control data channel, and, on the viewer, the received
// video. The peer keeps every decision (who offers, when to restart ICE, what a description must
// contain, which status line to show); an implementation only does what it is told and reports
// what happened.
//
// Threads: every call below is made on the main thread. Completions, observer events and
// channel handlers may arrive on any thread (the media library's own), even synchronously from
// inside the call that caused them, and even after close(); the peer moves each onto the main
// loop and checks that the session or channel is still its current one before acting.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/pixel_buffer.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

enum class SessionDescriptionType { offer, answer };

struct SessionDescription {
  SessionDescriptionType type = SessionDescriptionType::offer;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct IceCandidate {
  std::string sdp;                     // the "candidate:…" attribute text
  std::optional<std::string> sdp_mid;  // media identifier, when known
  std::int32_t sdp_mline_index = 0;    // index of the media section
  bool operator==(const IceCandidate&) const = default;
};

// The ICE connection state; the numbers are the values the library reports.
enum class IceConnectionState {
  fresh = 0,  // no checks yet ("new")
  checking = 1,
  connected = 2,
  completed = 3,
  failed = 4,
  disconnected = 5,
  closed = 6,
};

// Connected or completed: a path is up.
inline bool isIceUp(IceConnectionState state) {
  return state == IceConnectionState::connected || state == IceConnectionState::completed;
}

// The offer/answer state of the connection.
enum class SignallingState { stable, have_local_offer, have_remote_offer, have_local_pranswer, have_remote_pranswer, closed };

// The ready state of a data channel; the numbers are the values the library reports.
enum class DataChannelState { connecting = 0, open = 1, closing = 2, closed = 3 };

// One decoded video frame on the viewer.
struct DecodedFrame {
  platform::PixelBufferRef buffer;
  std::int64_t timestamp_ns = 0;
};

// Receives the frames of a video track; renderFrame runs on a media thread.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual void renderFrame(const DecodedFrame& frame) = 0;
};

// The host's outgoing screen track or the viewer's received track.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) = 0;
  virtual void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// The reliable, ordered control channel.
class MediaDataChannel {
 public:
  struct Handlers {
    std::function<void()> on_state_change;          // readyState() changed
    std::function<void(Bytes)> on_message;          // one received message
  };

  virtual ~MediaDataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool isOrdered() const = 0;
  virtual DataChannelState readyState() const = 0;
  // Bytes handed to send and not yet on the network.
  virtual std::uint64_t bufferedAmount() const = 0;
  // Queues one text message; false when the channel refuses it (nothing is queued then).
  virtual bool sendText(const std::string& text) = 0;
  // Replaces the handlers; empty handlers detach the channel from its owner. Safe against a
  // handler running at the same time on a media thread: after it returns, the old handlers are
  // never called again.
  virtual void setHandlers(Handlers handlers) = 0;
  // Idempotent.
  virtual void close() = 0;
};

// How the outgoing video is encoded, per encoding of the video sender.
struct EncodingParameters {
  std::int64_t max_framerate = 0;
  std::int64_t max_bitrate_bps = 0;
  std::int64_t min_bitrate_bps = 0;
  double scale_resolution_down_by = 1;
  bool maintain_resolution = true;  // lower the frame rate rather than the size under load
  bool operator==(const EncodingParameters&) const = default;
};

// The connection's statistics in the shape of the WebRTC statistics report: entries by
// identifier, each with its type ("outbound-rtp", "candidate-pair", …) and its members.
using StatisticsValue = std::variant<double, std::string>;
struct StatisticsEntry {
  std::string type;
  std::map<std::string, StatisticsValue> values;
};
using StatisticsReport = std::map<std::string, StatisticsEntry>;

// What the session reports by itself. Set right after creation, before any other call; nothing
// is reported before. An empty observer detaches the session from its owner.
struct MediaSessionObserver {
  std::function<void(IceConnectionState)> on_ice_connection_state;
  std::function<void(IceCandidate)> on_ice_candidate;  // a local candidate to signal
  // Viewer: the host's data channel arrived.
  std::function<void(std::shared_ptr<MediaDataChannel>)> on_data_channel;
  // Viewer: the host's video track arrived.
  std::function<void(std::shared_ptr<VideoTrack>)> on_remote_video_track;
  // Host: the receiver lost the picture (it asked for a key frame, or more was lost than
  // retransmission repairs). The next picture pushed is encoded as a key frame; the source
  // pushes one taken anew, as a still screen pushes nothing and the last picture encoded may be
  // older than the screen. Any thread.
  std::function<void()> on_picture_lost;
};

class MediaSession {
 public:
  // A description, or an error text.
  using DescriptionCompletion = std::function<void(std::optional<SessionDescription>, std::optional<std::string> error)>;
  // Nothing on success, else an error text.
  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~MediaSession() = default;

  virtual void setObserver(MediaSessionObserver observer) = 0;

  // Host: adds the screen-cast track (id "screen", stream "desktop"), H.264 only.
  virtual std::shared_ptr<VideoTrack> addScreenTrack() = 0;
  // Host: creates the ordered, reliable data channel with this label; nothing when refused.
  virtual std::shared_ptr<MediaDataChannel> createDataChannel(const std::string& label) = 0;

  // Host: an offer that sends video and asks to receive neither audio nor video.
  virtual void createOffer(DescriptionCompletion completion) = 0;
  // Viewer: an answer that receives the video, no audio.
  virtual void createAnswer(DescriptionCompletion completion) = 0;
  virtual void setLocalDescription(const SessionDescription& description, Completion completion) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, Completion completion) = 0;
  // Errors of added candidates are not reported.
  virtual void addIceCandidate(const IceCandidate& candidate) = 0;

  virtual std::optional<SessionDescription> localDescription() const = 0;
  virtual std::optional<SessionDescription> remoteDescription() const = 0;
  virtual SignallingState signalingState() const = 0;
  virtual IceConnectionState iceConnectionState() const = 0;

  // Replaces the STUN/TURN servers for later gathering.
  virtual void setIceServers(const std::vector<signalling::IceServer>& servers) = 0;
  // New ICE credentials: the next offer restarts ICE.
  virtual void restartIce() = 0;

  // Host video: the captured size and frame rate the source delivers from now on, one frame,
  // and the sender's encoding and bandwidth-estimate bounds (false: not taken, try again later).
  virtual void adaptOutputFormat(int width, int height, int fps) = 0;
  virtual void pushFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) = 0;
  virtual void setEncodingParameters(const EncodingParameters& parameters) = 0;
  virtual bool setBitrateBounds(std::int64_t min_bps, std::int64_t current_bps, std::int64_t max_bps) = 0;

  virtual void readStatistics(std::function<void(StatisticsReport)> completion) = 0;

  // Ends the connection and its channels; idempotent. Nothing is reported afterwards, though a
  // report already on its way may still arrive.
  virtual void close() = 0;
};

struct MediaConfiguration {
  bool is_host = false;
  std::vector<signalling::IceServer> ice_servers;
  bool relay_only = false;  // gather relay candidates only
};

// Makes one session per approved viewer.
class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  // Nothing when the library cannot make a connection.
  virtual std::shared_ptr<MediaSession> createSession(const MediaConfiguration& configuration) = 0;
};

}  // namespace kv::peer
