#pragma once

// The media engine on GStreamer's webrtcbin (with libnice): one WebRTC peer connection per
// session. The host sends the screen as H.264 video and opens the control data channel; the
// viewer receives, decodes and hands the frames to the renderers of its remote track.
//
// Host pipeline:   appsrc (NV12 at the paced frame rate) ! x264enc ! h264parse ! rtph264pay ! webrtcbin
// Viewer pipeline: webrtcbin ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert (NV12) ! appsink
//
// Beyond the MediaSession contract: after close() returns nothing of the session is called any
// more (close waits for a report in progress to return), so reports never race a teardown.
//
// Where webrtcbin differs from the WebRTC framework the peer was written against:
// - The offer lists exactly the two H.264 formats of HighRefreshEncoderFactory. Frames pushed
//   before the answer is applied are dropped: once caps flow, webrtcbin would offer only the
//   stream's own format, and the payloader then follows the payload type the answer chose
//   (a browser answers the Constrained Baseline format only).
// - ICE restart: webrtcbin ignores the restart option, so restartIce() makes the next offer
//   restart the libnice stream and carry its new credentials; the answering side restarts its
//   own stream when an offer arrives with new credentials. libnice gathers no new candidates,
//   so the ones gathered at the start are reported again once the restarted description is set.
// - ICE servers: TURN servers can be added to a live session but never removed; a changed STUN
//   server applies to streams created later. "Gather continually" has no counterpart: libnice
//   gathers once per stream.
// - webrtcbin has no bandwidth estimator: the session carries its own (BandwidthEstimator),
//   fed by the receiver's transport-wide feedback (the sequence-number header extension is
//   offered on the video) and its receiver reports. The bitrate bounds are its range. The
//   encoder's bitrate (changed live; its buffer is given in time, so it follows), the pacer
//   and, keeping the resolution, the frame rate follow the estimate, within the sender's
//   maximum bitrate and frame rate (frames go only when the content's pictures at that rate do
//   not fit the estimate). Losses beyond what the repairs' budget makes up for within a second
//   are replaced by a key frame of the next picture, which the source is asked to take anew.
// - The WebRTC field trials have no counterpart; zero playout delay is the viewer's jitter
//   buffer latency of 0.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/peer/media_session.h"

namespace kv::peer {

struct GstMediaOptions {
  // Addresses the ICE agent gathers on; empty means every interface but loopback (which libnice
  // never gathers otherwise). Tests pin 127.0.0.1, the browser test a namespace's veth address.
  std::vector<std::string> local_addresses;
  // Viewer: show frames as they arrive rather than holding them in a jitter buffer first.
  bool zero_playout_delay = true;
  // Host: offer the playout-delay header extension and, when the answer takes it, ask for no
  // playout delay (minimum and maximum 0) on every packet, so that a receiver that smooths its
  // playout (a browser's jitter buffer) shows each frame as soon as it is decoded. Measured
  // with Chromium receiving: its jitter-buffer delay falls from about 40 ms to under 10.
  bool playout_delay_extension = true;

  // KV_MEDIA_LOCAL_ADDRESSES (comma-separated), when set; the defaults otherwise.
  static GstMediaOptions fromEnvironment();
};

class GstMediaSession final : public MediaSession {
 public:
  struct Core;
  explicit GstMediaSession(std::shared_ptr<Core> core);
  ~GstMediaSession() override;
  GstMediaSession(const GstMediaSession&) = delete;
  GstMediaSession& operator=(const GstMediaSession&) = delete;

  void setObserver(MediaSessionObserver observer) override;
  std::shared_ptr<VideoTrack> addScreenTrack() override;
  std::shared_ptr<MediaDataChannel> createDataChannel(const std::string& label) override;
  void createOffer(DescriptionCompletion completion) override;
  void createAnswer(DescriptionCompletion completion) override;
  void setLocalDescription(const SessionDescription& description, Completion completion) override;
  void setRemoteDescription(const SessionDescription& description, Completion completion) override;
  void addIceCandidate(const IceCandidate& candidate) override;
  std::optional<SessionDescription> localDescription() const override;
  std::optional<SessionDescription> remoteDescription() const override;
  SignallingState signalingState() const override;
  IceConnectionState iceConnectionState() const override;
  void setIceServers(const std::vector<signalling::IceServer>& servers) override;
  void restartIce() override;
  void adaptOutputFormat(int width, int height, int fps) override;
  // Wraps the buffer without copying; it stays referenced until the encoder is done with it.
  // Dropped before the answer is applied, when the track is disabled, when it comes faster
  // than the frame-rate limit, or (oldest first) when the encoder falls behind. The buffer
  // last encoded, pushed again, is encoded once more only after the screen stayed still for a
  // moment: a screen costs as many encodes as it changes, plus one when it comes to rest. A
  // receiver's key-frame request makes the next buffer pushed a key frame, and the observer is
  // asked for one taken anew (on_picture_lost): a still screen pushes nothing new, and the
  // buffer last encoded may be older than the screen.
  void pushFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) override;
  void setEncodingParameters(const EncodingParameters& parameters) override;
  // The bandwidth estimate's range (see BandwidthEstimator::setBounds); always taken (true).
  bool setBitrateBounds(std::int64_t min_bps, std::int64_t current_bps, std::int64_t max_bps) override;
  // Adds the frame values webrtcbin does not measure (frame counts, size, rate, coding time),
  // measured on the encoder's or decoder's pads.
  void readStatistics(std::function<void(StatisticsReport)> completion) override;
  // Ends the session at once (nothing is reported after it, its channels read closed); its
  // pipeline stops on a thread of its own.
  void close() override;
  // Returns once the pipelines of every session closed so far have stopped and been released.
  static void waitForClosedSessions();

  // --- Inspection (tests, benchmarks) ---
  // The encoder's target bitrate in kbit/s; 0 on the viewer.
  unsigned encoderBitrateKbps() const;
  // The minimum spacing of pushed frames the pacing applies, in frames per second; 0 for none.
  int pacedFrameRate() const;
  std::uint64_t framesPushed() const;
  std::uint64_t framesDropped() const;
  // Pictures pushed again unchanged (the screen went still), not encoded at once.
  std::uint64_t framesRepeated() const;
  // Key frames out of the encoder.
  std::uint64_t keyFramesEncoded() const;
  // Viewer: asks the host for a key frame, as the decoding does when it cannot go on; nothing
  // before the video arrived.
  void requestKeyFrame();
  // Transport-wide feedback reports the receiver sent back so far.
  std::uint64_t transportFeedbackReports() const;
  // The bandwidth estimate in bits per second; nothing before bitrate bounds were set.
  std::optional<std::int64_t> bandwidthEstimate() const;
  // The payload type the answer chose; nothing before.
  std::optional<int> sendingPayloadType() const;

 private:
  std::shared_ptr<Core> core_;
};

class GstMediaEngine final : public MediaEngine {
 public:
  explicit GstMediaEngine(GstMediaOptions options = GstMediaOptions::fromEnvironment());

  // True when GStreamer and every element the sessions need are installed.
  static bool isAvailable();
  // Otherwise what is missing, in words for the person installing the host.
  static std::optional<std::string> missing();

  std::shared_ptr<MediaSession> createSession(const MediaConfiguration& configuration) override;

 private:
  GstMediaOptions options_;
};

}  // namespace kv::peer
