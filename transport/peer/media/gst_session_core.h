#pragma once

// The shared core of one GStreamer media session: the pipeline and its elements, the gate every
// report from a media thread passes (closed for good by shutDown, which waits for reports in
// progress), the promises webrtcbin has not answered, and the state the media threads and the
// main thread share. The session object, the GLib callbacks and the promise replies all work on
// it; the callbacks hold it weakly.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/latest_value.h"
#include "platform/thread_annotations.h"
#include "transport/peer/media/bandwidth_estimator.h"
#include "transport/peer/media/gst_data_channel.h"
#include "transport/peer/media/gst_video_track.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/sdp_text.h"

namespace kv::peer {

// Frame counts, sizes, rate and coding time of one coder, measured by probes on its pads.
// The coders keep the frame order (no B-frames) but not the timestamps (encoders add a large
// offset), so frames are matched first in, first out.
class FrameCounter {
 public:
  void entered();
  void left(int width, int height);
  // Adds WebRTC's frame values to an RTP entry; nothing before the first frame.
  void addTo(StatisticsEntry& entry, const char* frames_key, const char* seconds_key);

 private:
  std::mutex mutex_;
  std::deque<double> entered_;
  std::uint64_t frames_ = 0;
  double total_seconds_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::deque<double> recent_;
};

// Spreads the outgoing RTP packets over time at a rate well above the encoder's, so a large
// frame leaves as a stream a link and the receiver's socket can take rather than as one burst.
// wait() runs on the one thread that sends the packets; the rate may be set from any thread.
class PacketPacer {
 public:
  // Bits per second; 0 sends at once.
  void setRate(std::int64_t bits_per_second) { rate_bps_ = bits_per_second; }
  std::int64_t rate() const { return rate_bps_; }
  // Holds the caller until a packet of `bytes` is due.
  void wait(std::size_t bytes);

 private:
  std::atomic<std::int64_t> rate_bps_{0};
  std::int64_t due_us_ = 0;  // when the link is free again at the paced rate
};

// The rate packets leave at while there is a bandwidth estimate: three times the encoder's
// target, so that a frame's packets go out as a train faster than the estimate (the trains show a
// wider path) and a key frame spreads over a few frames' time rather than flooding a narrow link;
// while a key frame replaces repairs past their budget (`replacing`: the path's queue stands full),
// the estimate itself.
std::int64_t pacingRate(std::int64_t estimate_bps, std::int64_t target_bps, bool replacing);

// Holds the retransmissions to a share of the bandwidth estimate. A receiver behind a full queue
// asks again for what the queue dropped; unbounded, the sender then repeats more than it sends
// new (measured: 8 Mbit/s into a 2 Mbit/s link for 14 s after it narrowed) and the queue never
// drains. A retransmission past the share is dropped: the receiver asks for a key frame
// instead. Any thread.
class RetransmissionBudget {
 public:
  static constexpr double kShare = 0.15;
  // The bucket holds this much of the share's time, so that a few repairs go out at once.
  static constexpr std::int64_t kBurstUs = 100'000;

  // The estimate in bits per second; 0 lifts the limit.
  void setEstimate(std::int64_t bits_per_second);
  // True when a retransmission of `bytes` at `now_us` may go.
  bool admit(std::size_t bytes, std::int64_t now_us);
  std::uint64_t refused() const { return refused_; }
  // The rate of the retransmissions let through in the last whole second before `now_us`: the
  // new video leaves them their room within the estimate.
  std::int64_t recentBps(std::int64_t now_us);

 private:
  void roll(std::int64_t now_us);

  std::mutex mutex_;
  std::int64_t rate_bps_ = 0;
  double tokens_bits_ = 0;
  std::optional<std::int64_t> last_us_;
  std::atomic<std::uint64_t> refused_{0};
  std::int64_t window_start_us_ = 0;
  std::int64_t window_bits_ = 0;
  std::int64_t last_window_bps_ = 0;
};

// Tells when the packets the receiver lost are more than their repairs can make up for: past what
// the retransmission budget sends again within the time the retransmission sender keeps packets
// (a second), the receiver would ask for parts of pictures for seconds and show nothing meanwhile
// (a link that narrows at once drops a queue's worth). A key frame at the rate the estimate now
// allows replaces them all. After saying so it waits that second: the losses reported meanwhile
// were sent before that key frame. Any thread.
//
// The path's queue then still stands full of what overflowed it: packets sent faster than the
// estimate would overflow it again, and the key frame would be lost in turn. Until that key frame
// has left at the estimate (`replacing`: from the decision, through its encoding, for the time its
// size takes at the estimate) packets leave at the estimate itself; then the frames behind it go
// on at their usual pace. The loss is often found before the estimate has come down to the
// narrowed path, and that key frame overflows the queue in turn: when more of what was sent since
// it was asked for is lost than repairs make up for at that pace, another goes (as soon as the
// encoder takes one).
class LossBeyondRepair {
 public:
  static constexpr std::int64_t kWindowUs = 1'000'000;
  // `bytes` were reported lost at `now_us`, `since_key_frame_bytes` of them sent since askedAt(),
  // with the estimate at `estimate_bps` (0: none, every loss is repaired); true when a key frame
  // should replace the repairs now.
  bool lost(std::int64_t bytes, std::int64_t estimate_bps, std::int64_t now_us, std::int64_t since_key_frame_bytes = 0);
  // When lost() last asked for a key frame, if it did.
  std::optional<std::int64_t> askedAt();
  // A key frame of `bits` came out of the encoder at `now_us`.
  void keyFrameEncoded(std::int64_t bits, std::int64_t now_us);
  // True while the key frame lost() last asked for is on its way out (at most kWindowUs).
  bool replacing(std::int64_t now_us);

 private:
  bool replaceWithKeyFrame(std::int64_t estimate_bps, std::int64_t now_us);  // mutex_ held; true

  std::mutex mutex_;
  std::deque<std::pair<std::int64_t, std::int64_t>> lost_;  // when, bits
  std::int64_t lost_bits_ = 0;
  std::optional<std::int64_t> last_key_frame_us_;
  std::int64_t key_frame_bps_ = 0;  // the estimate the last key frame left at
  bool key_frame_encoded_ = false;  // since the last key frame was asked for
  std::int64_t sent_by_us_ = 0;     // when that key frame has left, once encoded
  std::int64_t lost_since_bits_ = 0;  // of what was sent since it was asked for
};

// The encoder's rate from a periodic key frame on. A key frame and the pictures after it (which
// refine what it left coarse) are a burst at whatever rate the encoder is given. A stream that
// sends far less than its estimate (a mostly still screen) shows nothing of what the path carries
// now, and a link that narrowed meanwhile overflows under a burst made at the old estimate. So a key frame is made
// at no more than one and a half times the most the receiver got in any half second of late
// (BandwidthEstimator::deliveredBps), and from there the rate the encoder may have doubles each
// kDoublingUs of time with no queue on the path (one of kQueueUs or more holds it) until it
// reaches the target: a path narrower than the target fills its queue slowly, and the estimate
// sees it and comes down before it overflows. Nothing known of late limits nothing.
// Periodic key frames (the receiver's way back from a loss it did not report) are due every
// kPeriodUs. One the receiver asks for, or one that replaces repairs, is made at the estimate as
// it stands: the receiver is waiting for it, and a loss has already brought the estimate down.
// Guarded by the owner.
class KeyFrameBurst {
 public:
  static constexpr std::int64_t kPeriodUs = 10'000'000;
  static constexpr std::int64_t kDoublingUs = 1'500'000;
  static constexpr std::int64_t kQueueUs = 25'000;

  // True when a periodic key frame is due at `now_us`: kPeriodUs since the last key frame
  // (keyFrameEncoded), none on its way.
  bool periodicDue(std::int64_t now_us) const;
  // A periodic key frame was asked of the encoder at `now_us`, the receiver having got at most
  // `delivered_bps` in any half second of late: the burst starts.
  void keyFrameAsked(std::int64_t now_us, std::optional<std::int64_t> delivered_bps);
  // A key frame came out of the encoder at `now_us`.
  void keyFrameEncoded(std::int64_t now_us);
  // The rate the encoder may have at `now_us` for `target_bps`, with packets waiting `queue_us`
  // in a queue on the path of late: the target, or less during a burst.
  std::int64_t limit(std::int64_t target_bps, std::int64_t now_us, std::optional<std::int64_t> queue_us);

 private:
  struct Burst {
    std::int64_t start_bps;
    std::int64_t last_us;         // when the limit was last asked for
    std::int64_t ramp_us = 0;     // time with no queue since the key frame was asked for
  };
  std::optional<Burst> burst_;
  std::optional<std::int64_t> asked_us_;  // a key frame asked for and not yet encoded
  std::optional<std::int64_t> last_key_frame_us_;
};

// Keeping the resolution, the frame rate a bitrate affords: every picture gets at least a few
// hundredths of a bit per pixel, or frames go instead (in steps of 5 per second, at least 5);
// `fps` when the rate affords it all or nothing is known of the size. Content that costs less
// (a mostly still screen: `frame_bits`, what the encoder makes of a picture of late) keeps every
// rate whose pictures of that size fit the bitrate with room to spare: a stream that sends less
// than it may is no reason to send fewer pictures.
int affordableFrameRate(std::int64_t bits_per_second, int width, int height, int fps,
                        std::optional<std::int64_t> frame_bits = std::nullopt);

// The size of the pictures the encoder made of late, key frames aside (they are rare, and the
// encoder spends on them what it saves after): what the content costs a picture. Any thread.
class EncodedFrameSizes {
 public:
  static constexpr std::size_t kFrames = 30;
  void add(std::int64_t bits, bool key_frame);
  // The mean of the last kFrames delta frames; nothing before a few.
  std::optional<std::int64_t> meanBits();

 private:
  std::mutex mutex_;
  std::deque<std::int64_t> bits_;
  std::int64_t total_ = 0;
};

// Lets through at most one key-frame request of the receiver (PLI or FIR) per spacing: a
// receiver that asks again while the last key frame is still on its way gets that one.
class KeyFrameRequestLimiter {
 public:
  static constexpr std::int64_t kSpacingUs = 300'000;
  // True when a request arriving at `now_us` goes to the encoder.
  bool admit(std::int64_t now_us);
  std::uint64_t admitted() const { return admitted_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::mutex mutex_;
  std::optional<std::int64_t> last_us_;
  std::atomic<std::uint64_t> admitted_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// What a path's silence means while ICE says it is up. webrtcbin's ICE never notices a path
// that went silent (libnice checks no consent here), so the session watches what the other end
// sends: its reports (RTCP), which both ends send at least once a second once media flowed,
// and on the viewer the pictures. The path is disconnected after kDisconnectUs without either,
// failed after kFailUs, and back to ICE's own state once they arrive again. Until the first
// arrives (no media yet) silence means nothing.
// Times are the caller's monotonic microseconds; any thread.
class PathLiveness {
 public:
  static constexpr std::int64_t kDisconnectUs = 5'000'000;
  static constexpr std::int64_t kFailUs = 30'000'000;

  // A report or a picture of the other end arrived.
  void heard(std::int64_t now_us);
  // ICE (re)connected a path: its silence counts from now.
  void reconnected(std::int64_t now_us);
  // The periodic check: the state to report now, when it changed; nothing while `ice` is not up.
  std::optional<IceConnectionState> check(std::int64_t now_us, IceConnectionState ice);
  // `ice` as the check last judged it.
  IceConnectionState judged(IceConnectionState ice) const;
  bool silent() const { return silent_; }

 private:
  std::atomic<std::int64_t> last_heard_us_{0};
  std::atomic<bool> reports_seen_{false};
  std::atomic<bool> silent_{false};  // nothing arrived for the disconnect time
  std::atomic<bool> failed_{false};  // nor for the failure time
};

struct GstMediaSession::Core {
  // The encoder's frame rate before anything sets one.
  static constexpr int kDefaultFrameRate = 60;

  bool is_host = false;
  GstMediaOptions options;

  GstElement* pipeline = nullptr;  // own reference
  GstElement* webrtc = nullptr;    // the rest are owned by the pipeline
  GstElement* appsrc = nullptr;
  GstElement* encoder = nullptr;
  GstElement* payloader = nullptr;
  NiceAgent* agent = nullptr;  // own reference
  platform::Mutex handlers_mutex;  // handlers are connected from media threads too
  std::vector<std::pair<GObject*, gulong>> handler_ids KV_GUARDED_BY(handlers_mutex);

  // The gate: reports run only while it is open; shutDown() closes it and waits for those in
  // progress.
  platform::Mutex gate_mutex;
  std::condition_variable_any gate_idle;
  int active_reports KV_GUARDED_BY(gate_mutex) = 0;
  bool is_closed KV_GUARDED_BY(gate_mutex) = false;
  // A report works on the snapshot it took when it entered.
  std::shared_ptr<const MediaSessionObserver> observer KV_GUARDED_BY(gate_mutex) =
      std::make_shared<MediaSessionObserver>();

  // Promises handed to webrtcbin and not answered yet. webrtcbin drops the requests still queued
  // when it stops without answering them; interrupting them at shutdown runs their change
  // functions, which release what they hold.
  platform::Mutex promise_mutex;
  std::vector<GstPromise*> pending_promises KV_GUARDED_BY(promise_mutex);

  // Shared with GStreamer's threads.
  mutable platform::Mutex state_mutex;
  // Own reference: host at creation, viewer at its video pad.
  GstWebRTCRTPTransceiver* transceiver KV_GUARDED_BY(state_mutex) = nullptr;
  // The latest description being set, for candidate mids.
  std::optional<std::string> local_sdp KV_GUARDED_BY(state_mutex);
  std::vector<IceCandidate> local_candidates KV_GUARDED_BY(state_mutex);
  bool restart_on_next_offer KV_GUARDED_BY(state_mutex) = false;
  // Credentials this end took over from libnice at a restart. webrtcbin keeps writing the ones
  // it generated first into later descriptions, so those are rewritten with these.
  std::optional<IceCredentials> restarted_credentials KV_GUARDED_BY(state_mutex);
  std::optional<int> chosen_payload_type KV_GUARDED_BY(state_mutex);
  bool transport_tuned KV_GUARDED_BY(state_mutex) = false;
  bool viewer_decoding KV_GUARDED_BY(state_mutex) = false;
  // Held until the session closes: a channel its owner already let go of is still closed on
  // the wire then.
  std::vector<std::shared_ptr<GstDataChannel::Shared>> channels KV_GUARDED_BY(state_mutex);
  std::shared_ptr<GstVideoTrack> remote_track KV_GUARDED_BY(state_mutex);
  GstPad* video_input KV_GUARDED_BY(state_mutex) = nullptr;  // viewer: the decoding's first pad (own reference)
  std::atomic<bool> video_ready{false};
  std::atomic<int> playout_delay_id{0};  // the answer's identifier of the extension; 0: not sent
  PathLiveness liveness;
  GstClockID liveness_check = nullptr;  // own reference; periodic

  // Main thread only.
  std::vector<std::string> added_turn_servers;
  std::shared_ptr<GstVideoTrack> screen_track;
  EncodingParameters encoding;
  std::int64_t bounds_max_bps = 0;
  int adapted_fps = 0;
  std::atomic<int> caps_width{0};  // read by the encoder's probe too
  std::atomic<int> caps_height{0};
  int caps_fps = 0;
  std::atomic<std::uint64_t> frames_pushed{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> frames_repeated{0};
  std::atomic<std::uint64_t> key_frames_encoded{0};

  // The picture last encoded, and when it is to be encoded once more: a picture pushed again
  // means the screen went still, and a second encode sharpens what the first one's size bound
  // left coarse. Shared with the periodic check.
  static constexpr std::int64_t kRefineAfterUs = 200'000;
  platform::Mutex refine_mutex;
  platform::PixelBufferRef last_encoded KV_GUARDED_BY(refine_mutex);
  std::optional<std::int64_t> refine_due_us KV_GUARDED_BY(refine_mutex);
  // The paced frame rate's turns: the capture time of the frame last encoded (or of the turn
  // an early frame took), and the newest frame that came before its turn. That frame is encoded
  // at the turn unless one in its turn came first: the rate may delay a change, never lose it
  // (a screen that goes still after it would otherwise never show it). Shared with the turn's
  // timer (the early frame's take), which is pending while early_turn is set (own reference).
  std::optional<std::int64_t> last_pushed_ns KV_GUARDED_BY(refine_mutex);
  platform::LatestValue<platform::PixelBufferRef> early_frame;  // changed under refine_mutex
  std::int64_t early_frame_turn_ns KV_GUARDED_BY(refine_mutex) = 0;
  GstClockID early_turn KV_GUARDED_BY(refine_mutex) = nullptr;

  // Host: the bandwidth estimate and the sending rates that follow it. The estimator is fed on
  // GStreamer's threads (feedback, sent packets) and read on any; rate_mutex guards it and the
  // rate applied last. The sender's own limits come from the main thread through the atomics.
  platform::Mutex rate_mutex;
  BandwidthEstimator estimator KV_GUARDED_BY(rate_mutex){[] { return g_get_monotonic_time(); }};
  std::int64_t applied_target_bps KV_GUARDED_BY(rate_mutex) = 0;
  std::atomic<int> transport_cc_id{0};  // the answer's identifier of the extension; 0: not sent
  std::atomic<std::int64_t> sender_cap_bps{0};  // the sender's maximum and the bounds' maximum
  std::atomic<std::int64_t> sender_min_bps{0};
  std::atomic<int> profile_fps{0};  // the frame rate the profile asks for; 0: not known
  std::atomic<bool> maintain_resolution{true};
  std::atomic<int> estimate_fps{0};  // the frame rate the estimate leaves room for; 0: no limit
  EncodedFrameSizes encoded_sizes;
  std::atomic<std::uint64_t> feedback_reports{0};

  FrameCounter coder_frames;  // the encoder (host) or the decoder (viewer)
  PacketPacer pacer;                  // host
  RetransmissionBudget retransmissions;  // host
  KeyFrameRequestLimiter key_frame_requests;  // host
  LossBeyondRepair loss_beyond_repair;        // host
  KeyFrameBurst key_frame_burst KV_GUARDED_BY(rate_mutex);  // host

  ~Core() { release(); }

  // Runs f (a report to the peer, or work that touches the pipeline from a media thread)
  // unless the session is closed; shutDown waits for it.
  template <typename F>
  void report(F&& f) {
    std::shared_ptr<const MediaSessionObserver> snapshot;
    {
      platform::MutexLock guard(gate_mutex);
      if (is_closed) return;
      ++active_reports;
      snapshot = observer;
    }
    f(*snapshot);
    {
      platform::MutexLock guard(gate_mutex);
      --active_reports;
    }
    gate_idle.notify_all();
  }

  bool closed() {
    platform::MutexLock guard(gate_mutex);
    return is_closed;
  }

  // Closes the gate (waiting for reports in progress), detaches the channels, interrupts the
  // unanswered promises and stops the pipeline; idempotent. The two halves: closeGate() (false
  // when the gate was closed already), after which no report runs and no channel's handler, and
  // stopPipeline(), which closes the channels on the wire and waits for the pipeline's threads:
  // up to a second with a viewer connected.
  void shutDown();
  bool closeGate();
  void stopPipeline();
  // Drops the references the session holds.
  void release();
  // The periodic liveness check (see PathLiveness); reports a change. Runs inside the gate.
  void checkPath(const MediaSessionObserver& observer);
  // Hands a frame to the encoder, stamped with the pipeline's running time, and counts it as
  // pushed (or dropped); any thread. The pictures reach the encoder in the order last_encoded
  // records them.
  bool encode(const platform::PixelBufferRef& frame) KV_EXCLUDES(refine_mutex);
  bool encodeLocked(const platform::PixelBufferRef& frame) KV_REQUIRES(refine_mutex);
  // The same, uncounted.
  bool pushToEncoder(const platform::PixelBufferRef& frame) KV_REQUIRES(refine_mutex);
  // Encodes the last picture once more when the screen stayed still long enough; runs inside
  // the gate.
  void refineIfDue() KV_EXCLUDES(refine_mutex);
  // Encodes the early frame, if one still waits (its turn came); runs inside the gate.
  void encodeEarlyFrame() KV_EXCLUDES(refine_mutex);
  // Answers a receiver's key-frame request (PLI or FIR) that the limiter let through: the next
  // picture pushed is encoded as a key frame, and the observer is asked for one taken anew
  // (on_picture_lost): a still screen pushes none, and the last picture encoded may be older
  // than what the screen shows, which the receiver would then keep showing. Runs inside the
  // gate.
  void encodeKeyFrame(const MediaSessionObserver& observer);
  // Asks the encoder for a key frame (see encodeKeyFrame); the caller follows with a picture.
  void askKeyUnit();
  // webrtcbin's own ICE connection state (fresh before there is one).
  IceConnectionState webrtcIceState() const;
  // webrtcbin's ICE connection state, or what the liveness check made of it.
  IceConnectionState iceState();

  // Closes the open channels so the other end sees them close, waiting a moment for that to
  // be acknowledged while the path is up.
  void closeChannelsOnTheWire(const std::vector<std::shared_ptr<GstDataChannel::Shared>>& list);

  // The DTLS transport under the transceiver; a new reference or nullptr.
  GstWebRTCDTLSTransport* dtlsTransport();
  guint iceStreamId();
  std::optional<IceCredentials> localIceCredentials();

  // New local credentials for the stream (its checks start over); nothing when libnice is out
  // of reach.
  std::optional<IceCredentials> restartIceStream();
  // Once connected: big socket buffers, and watches on the DTLS and SCTP transports.
  void tuneTransport(const std::function<void(GObject*)>& watch_transport);
  // The DTLS or SCTP transport closed or failed: every channel reads as closed.
  void connectionClosed();
  // The frame rate of the profile (the encoder's caps), and the one frames are paced to, which
  // a low estimate may lower further.
  int profileFrameRate() const;
  int pacedFrameRate() const;
  // Main thread: takes the sender's limits in, then follows the estimate.
  void applyEncoderBitrate();
  // Any thread: the encoder's bitrate, the frame rate and the pacer follow the estimate (and
  // the sender's limits); a change of a few percent or less is left alone unless forced.
  void followEstimate(bool force = false);
  // The estimate in bits per second; nothing before bounds were set.
  std::optional<std::int64_t> availableOutgoingBitrate();

  // Host, after the answer: send with the payload type the answer chose.
  void followAnswer(const std::string& answer_sdp);
  std::optional<IceCredentials> restartedCredentials();

  // Runs inside report().
  void resendLocalCandidates(const MediaSessionObserver& observer);
};

}  // namespace kv::peer
