#include "transport/peer/media/gst_session_core.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <malloc.h>

#include <algorithm>

#include "platform/log.h"
#include "platform/thread_handoff.h"
#include "transport/peer/media/h264_codecs.h"
#include "transport/peer/media/sdp_text.h"

namespace kv::peer {
namespace {

// Loss in a key-frame burst stalls the picture; big socket buffers absorb the burst (the kernel
// caps them at its own maximum).
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr std::int64_t kMinimumEncoderKbps = 100;
// Packets leave at three times the encoder's rate, and never slower than this.
constexpr std::int64_t kPacingFactor = 3;
constexpr std::int64_t kMinimumPacingBps = 50'000'000;
// With a bandwidth estimate packets leave at three times it, never slower than this.
constexpr std::int64_t kMinimumEstimatePacingBps = 1'500'000;
// A picture gets at least this many bits per pixel, or the frame rate goes down instead.
constexpr double kLeastBitsPerPixel = 0.04;
constexpr int kLeastFrameRate = 5;
// Pictures the content makes at a frame rate fit a bitrate when they take at most this share of
// it: an encoder given more than its content needs sends less, and the frame rate stays.
constexpr double kContentFit = 0.8;
// Up to this much sending time may go out back to back before the pacer holds the sender.
constexpr std::int64_t kPacingBurstUs = 2'000;
// How long a closing session waits for the other end to acknowledge its channels' close.
constexpr std::int64_t kChannelCloseWaitUs = 250'000;
constexpr gulong kChannelCloseGraceUs = 30'000;
constexpr std::int64_t kMaximumEncoderKbps = 2'048'000;

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

}  // namespace

void PacketPacer::wait(std::size_t bytes) {
  const std::int64_t rate = rate_bps_;
  if (rate <= 0) return;
  const std::int64_t now = g_get_monotonic_time();
  if (due_us_ < now) due_us_ = now;
  if (due_us_ - now > kPacingBurstUs) g_usleep(static_cast<gulong>(due_us_ - now - kPacingBurstUs));
  due_us_ += static_cast<std::int64_t>(bytes) * 8 * 1'000'000 / rate;
}

std::int64_t pacingRate(std::int64_t estimate_bps, std::int64_t target_bps, bool replacing) {
  if (replacing) return estimate_bps;
  return std::max(target_bps * kPacingFactor, kMinimumEstimatePacingBps);
}

void RetransmissionBudget::setEstimate(std::int64_t bits_per_second) {
  std::lock_guard guard(mutex_);
  rate_bps_ = static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(bits_per_second, 0)) * kShare);
}

bool RetransmissionBudget::admit(std::size_t bytes, std::int64_t now_us) {
  std::lock_guard guard(mutex_);
  if (rate_bps_ <= 0) return true;
  const double capacity = static_cast<double>(rate_bps_) * static_cast<double>(kBurstUs) / 1e6;
  if (!last_us_) tokens_bits_ = capacity;
  if (last_us_ && now_us > *last_us_) {
    tokens_bits_ += static_cast<double>(rate_bps_) * static_cast<double>(now_us - *last_us_) / 1e6;
  }
  tokens_bits_ = std::min(tokens_bits_, capacity);
  last_us_ = std::max(now_us, last_us_.value_or(now_us));
  const auto bits = static_cast<double>(bytes) * 8;
  if (tokens_bits_ < bits) {
    ++refused_;
    return false;
  }
  tokens_bits_ -= bits;
  roll(now_us);
  window_bits_ += static_cast<std::int64_t>(bits);
  return true;
}

void RetransmissionBudget::roll(std::int64_t now_us) {
  constexpr std::int64_t kWindowUs = 1'000'000;
  if (now_us - window_start_us_ < kWindowUs) return;
  // A window with nothing after it (a quiet second) leaves nothing recent.
  last_window_bps_ = now_us - window_start_us_ < 2 * kWindowUs ? window_bits_ : 0;
  window_bits_ = 0;
  window_start_us_ = now_us;
}

std::int64_t RetransmissionBudget::recentBps(std::int64_t now_us) {
  std::lock_guard guard(mutex_);
  roll(now_us);
  return last_window_bps_;
}

bool LossBeyondRepair::lost(std::int64_t bytes, std::int64_t estimate_bps, std::int64_t now_us,
                            std::int64_t since_key_frame_bytes) {
  std::lock_guard guard(mutex_);
  if (bytes <= 0 || estimate_bps <= 0) return false;
  const auto repairable = [estimate_bps](std::int64_t us) {
    return RetransmissionBudget::kShare * static_cast<double>(estimate_bps) * static_cast<double>(us) / 1e6;
  };
  if (last_key_frame_us_ && now_us - *last_key_frame_us_ < kWindowUs) {
    // Most of what is lost now was sent before the key frame; what was sent since is lost past
    // repair only when the path still overflows, and the key frame with it.
    lost_since_bits_ += std::max<std::int64_t>(since_key_frame_bytes, 0) * 8;
    const std::int64_t since = now_us - *last_key_frame_us_;
    if (since < KeyFrameRequestLimiter::kSpacingUs || static_cast<double>(lost_since_bits_) <= repairable(since)) {
      return false;
    }
    return replaceWithKeyFrame(estimate_bps, now_us);
  }
  lost_.emplace_back(now_us, bytes * 8);
  lost_bits_ += bytes * 8;
  while (lost_.front().first <= now_us - kWindowUs) {
    lost_bits_ -= lost_.front().second;
    lost_.pop_front();
  }
  if (static_cast<double>(lost_bits_) <= repairable(kWindowUs)) return false;
  return replaceWithKeyFrame(estimate_bps, now_us);
}

std::optional<std::int64_t> LossBeyondRepair::askedAt() {
  std::lock_guard guard(mutex_);
  return last_key_frame_us_;
}

bool LossBeyondRepair::replaceWithKeyFrame(std::int64_t estimate_bps, std::int64_t now_us) {
  last_key_frame_us_ = now_us;
  key_frame_bps_ = estimate_bps;
  key_frame_encoded_ = false;
  lost_since_bits_ = 0;
  lost_.clear();
  lost_bits_ = 0;
  return true;
}

void LossBeyondRepair::keyFrameEncoded(std::int64_t bits, std::int64_t now_us) {
  std::lock_guard guard(mutex_);
  if (!last_key_frame_us_ || key_frame_encoded_ || key_frame_bps_ <= 0) return;
  key_frame_encoded_ = true;
  // A little more than its time at the estimate: the frames just before it go first.
  constexpr double kMargin = 1.25;
  sent_by_us_ = now_us + static_cast<std::int64_t>(kMargin * static_cast<double>(std::max<std::int64_t>(bits, 0)) *
                                                   1e6 / static_cast<double>(key_frame_bps_));
}

bool LossBeyondRepair::replacing(std::int64_t now_us) {
  std::lock_guard guard(mutex_);
  if (!last_key_frame_us_ || now_us - *last_key_frame_us_ >= kWindowUs) return false;
  return !key_frame_encoded_ || now_us < sent_by_us_;
}

bool KeyFrameBurst::periodicDue(std::int64_t now_us) const {
  if (!last_key_frame_us_ || now_us - *last_key_frame_us_ < kPeriodUs) return false;
  // One asked for and never made (the encoder dropped the request) is asked for again.
  return !asked_us_ || now_us - *asked_us_ >= kPeriodUs;
}

void KeyFrameBurst::keyFrameAsked(std::int64_t now_us, std::optional<std::int64_t> delivered_bps) {
  asked_us_ = now_us;
  burst_.reset();
  if (delivered_bps) {
    burst_ = Burst{aboveReceived(*delivered_bps), now_us};
  }
}

void KeyFrameBurst::keyFrameEncoded(std::int64_t now_us) {
  last_key_frame_us_ = now_us;
  asked_us_.reset();
}

std::int64_t KeyFrameBurst::limit(std::int64_t target_bps, std::int64_t now_us,
                                  std::optional<std::int64_t> queue_us) {
  if (!burst_) return target_bps;
  if (queue_us.value_or(0) < kQueueUs) burst_->ramp_us += std::max<std::int64_t>(now_us - burst_->last_us, 0);
  burst_->last_us = now_us;
  const double cap = static_cast<double>(burst_->start_bps) *
                     std::exp2(static_cast<double>(burst_->ramp_us) / static_cast<double>(kDoublingUs));
  if (cap < static_cast<double>(target_bps)) return static_cast<std::int64_t>(cap);
  burst_.reset();
  return target_bps;
}

int affordableFrameRate(std::int64_t bits_per_second, int width, int height, int fps,
                        std::optional<std::int64_t> frame_bits) {
  const double least_bits = static_cast<double>(width) * static_cast<double>(height) * kLeastBitsPerPixel;
  if (least_bits <= 0 || fps <= 0) return fps;
  const double bps = static_cast<double>(std::max<std::int64_t>(bits_per_second, 0));
  const double affordable = bps / least_bits;
  if (affordable >= fps) return fps;
  int rate = std::min(fps, std::max(kLeastFrameRate, static_cast<int>(affordable) / 5 * 5));
  if (frame_bits && *frame_bits > 0) {
    // The encoder's pictures of the content as it is fit at this rate.
    const double fitting = kContentFit * bps / static_cast<double>(*frame_bits);
    if (fitting >= fps) return fps;
    rate = std::max(rate, static_cast<int>(fitting) / 5 * 5);
  }
  return rate;
}

void EncodedFrameSizes::add(std::int64_t bits, bool key_frame) {
  if (key_frame || bits <= 0) return;
  std::lock_guard guard(mutex_);
  bits_.push_back(bits);
  total_ += bits;
  if (bits_.size() > kFrames) {
    total_ -= bits_.front();
    bits_.pop_front();
  }
}

std::optional<std::int64_t> EncodedFrameSizes::meanBits() {
  constexpr std::size_t kLeastFrames = 5;
  std::lock_guard guard(mutex_);
  if (bits_.size() < kLeastFrames) return std::nullopt;
  return total_ / static_cast<std::int64_t>(bits_.size());
}

bool KeyFrameRequestLimiter::admit(std::int64_t now_us) {
  std::lock_guard guard(mutex_);
  if (last_us_ && now_us - *last_us_ < kSpacingUs) {
    ++refused_;
    return false;
  }
  last_us_ = now_us;
  ++admitted_;
  return true;
}

void PathLiveness::heard(std::int64_t now_us) {
  last_heard_us_ = now_us;
  reports_seen_ = true;
}

void PathLiveness::reconnected(std::int64_t now_us) {
  last_heard_us_ = now_us;
  silent_ = false;
  failed_ = false;
}

std::optional<IceConnectionState> PathLiveness::check(std::int64_t now_us, IceConnectionState ice) {
  if (!isIceUp(ice) || !reports_seen_) return std::nullopt;
  const std::int64_t silent_for = now_us - last_heard_us_;
  if (silent_for < kDisconnectUs) {
    if (!silent_.exchange(false)) return std::nullopt;
    failed_ = false;
    return ice;
  }
  if (silent_for >= kFailUs) {
    silent_ = true;
    if (failed_.exchange(true)) return std::nullopt;
    return IceConnectionState::failed;
  }
  if (silent_.exchange(true)) return std::nullopt;
  return IceConnectionState::disconnected;
}

IceConnectionState PathLiveness::judged(IceConnectionState ice) const {
  if (isIceUp(ice) && failed_) return IceConnectionState::failed;
  if (isIceUp(ice) && silent_) return IceConnectionState::disconnected;
  return ice;
}

void FrameCounter::entered() {
  std::lock_guard guard(mutex_);
  entered_.push_back(monotonicSeconds());
  if (entered_.size() > 64) entered_.pop_front();
}

void FrameCounter::left(int width, int height) {
  const double now = monotonicSeconds();
  std::lock_guard guard(mutex_);
  ++frames_;
  if (!entered_.empty()) {
    total_seconds_ += now - entered_.front();
    entered_.pop_front();
  }
  if (width > 0 && height > 0) {
    width_ = width;
    height_ = height;
  }
  recent_.push_back(now);
  while (!recent_.empty() && recent_.front() <= now - 1.0) recent_.pop_front();
}

void FrameCounter::addTo(StatisticsEntry& entry, const char* frames_key, const char* seconds_key) {
  const double now = monotonicSeconds();
  std::lock_guard guard(mutex_);
  if (frames_ == 0) return;
  while (!recent_.empty() && recent_.front() <= now - 1.0) recent_.pop_front();
  entry.values[frames_key] = static_cast<double>(frames_);
  entry.values[seconds_key] = total_seconds_;
  entry.values["framesPerSecond"] = static_cast<double>(recent_.size());
  if (width_ > 0) {
    entry.values["frameWidth"] = static_cast<double>(width_);
    entry.values["frameHeight"] = static_cast<double>(height_);
  }
}

void GstMediaSession::Core::shutDown() {
  if (closeGate()) stopPipeline();
}

bool GstMediaSession::Core::closeGate() {
  platform::MutexLock guard(gate_mutex);
  if (is_closed) return false;
  is_closed = true;
  while (active_reports != 0) gate_idle.wait(gate_mutex);
  observer = std::make_shared<MediaSessionObserver>();
  {
    platform::MutexLock channels_guard(state_mutex);
    for (const auto& channel : channels) channel->silence();
  }
  return true;
}

void GstMediaSession::Core::stopPipeline() {
  std::vector<std::shared_ptr<GstDataChannel::Shared>> open_channels;
  {
    platform::MutexLock guard(state_mutex);
    open_channels.swap(channels);
  }
  closeChannelsOnTheWire(open_channels);
  for (const auto& channel : open_channels) {
    channel->detach();
  }
  if (liveness_check != nullptr) {
    gst_clock_id_unschedule(liveness_check);
    gst_clock_id_unref(liveness_check);
    liveness_check = nullptr;
  }
  {
    platform::MutexLock guard(refine_mutex);
    if (early_turn != nullptr) {
      gst_clock_id_unschedule(early_turn);
      gst_clock_id_unref(early_turn);
      early_turn = nullptr;
    }
    early_frame.close();
  }
  std::vector<std::pair<GObject*, gulong>> handlers;
  {
    platform::MutexLock guard(handlers_mutex);
    handlers.swap(handler_ids);
  }
  for (const auto& [object, id] : handlers) {
    if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
  }
  std::vector<GstPromise*> unanswered;
  {
    platform::MutexLock guard(promise_mutex);
    unanswered.swap(pending_promises);
    for (GstPromise* promise : unanswered) gst_promise_ref(promise);
  }
  for (GstPromise* promise : unanswered) {
    // A promise answered meanwhile stays answered: interrupting it changes nothing.
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
  }
  if (pipeline != nullptr) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Messages left on the bus would keep the elements they name alive.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }
  release();
  // The session's threads each took a malloc arena of their own and freed megabytes in it; an
  // arena gives back only what lies at its top, so the rest stayed resident after the session
  // and a little more with each new arena. Hand every free page of every arena back now.
  malloc_trim(0);
}

void GstMediaSession::Core::closeChannelsOnTheWire(const std::vector<std::shared_ptr<GstDataChannel::Shared>>& list) {
  if (webrtc == nullptr) return;
  const bool reachable = isIceUp(webrtcIceState()) && !liveness.silent();
  std::vector<GstWebRTCDataChannel*> closing;
  for (const auto& shared : list) {
    // Every channel listed was reported, and its close silenced it: each is closed here.
    if (shared->channel == nullptr) continue;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(shared->channel, "ready-state", &state, nullptr);
    // Its owner may have begun the close already: that one is waited for too.
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) continue;
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(shared->channel);
    closing.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(shared->channel)));
  }
  // The other end learns of the close from the stream reset the close sends: wait (briefly)
  // until it is acknowledged, before the pipeline stops and takes the association with it.
  const std::int64_t deadline = g_get_monotonic_time() + kChannelCloseWaitUs;
  for (GstWebRTCDataChannel* channel : closing) {
    while (reachable && g_get_monotonic_time() < deadline) {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(channel, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) break;
      g_usleep(2'000);
    }
    gst_object_unref(channel);
  }
  // The channel reads closed once the other end's reset arrived; the acknowledgement of that
  // reset leaves on the association's own thread a moment later.
  if (reachable && !closing.empty()) g_usleep(kChannelCloseGraceUs);
}

void GstMediaSession::Core::release() {
  {
    platform::MutexLock guard(state_mutex);
    if (transceiver != nullptr) gst_object_unref(transceiver);
    transceiver = nullptr;
    if (video_input != nullptr) gst_object_unref(video_input);
    video_input = nullptr;
  }
  if (agent != nullptr) g_object_unref(agent);
  agent = nullptr;
  if (pipeline != nullptr) gst_object_unref(pipeline);
  pipeline = nullptr;
  webrtc = appsrc = encoder = payloader = nullptr;
}

GstWebRTCDTLSTransport* GstMediaSession::Core::dtlsTransport() {
  GstWebRTCRTPTransceiver* trans = nullptr;
  {
    platform::MutexLock guard(state_mutex);
    if (transceiver != nullptr) trans = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver));
  }
  if (trans == nullptr) return nullptr;
  GstWebRTCDTLSTransport* dtls = nullptr;
  GstWebRTCRTPSender* sender = nullptr;
  GstWebRTCRTPReceiver* receiver = nullptr;
  g_object_get(trans, "sender", &sender, "receiver", &receiver, nullptr);
  if (sender != nullptr) g_object_get(sender, "transport", &dtls, nullptr);
  if (dtls == nullptr && receiver != nullptr) g_object_get(receiver, "transport", &dtls, nullptr);
  if (sender != nullptr) gst_object_unref(sender);
  if (receiver != nullptr) gst_object_unref(receiver);
  gst_object_unref(trans);
  return dtls;
}

guint GstMediaSession::Core::iceStreamId() {
  guint id = 1;  // the only stream under max-bundle
  GstWebRTCDTLSTransport* dtls = dtlsTransport();
  if (dtls == nullptr) return id;
  GObject* ice_transport = nullptr;
  g_object_get(dtls, "transport", &ice_transport, nullptr);
  if (ice_transport != nullptr) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_transport), "stream") != nullptr) {
      GObject* stream = nullptr;
      g_object_get(ice_transport, "stream", &stream, nullptr);
      if (stream != nullptr) {
        g_object_get(stream, "stream-id", &id, nullptr);
        g_object_unref(stream);
      }
    }
    g_object_unref(ice_transport);
  }
  gst_object_unref(dtls);
  return id;
}

std::optional<IceCredentials> GstMediaSession::Core::localIceCredentials() {
  if (agent == nullptr) return std::nullopt;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  std::optional<IceCredentials> credentials;
  if (nice_agent_get_local_credentials(agent, iceStreamId(), &ufrag, &pwd) && ufrag != nullptr && pwd != nullptr) {
    credentials = IceCredentials{ufrag, pwd};
  }
  g_free(ufrag);
  g_free(pwd);
  return credentials;
}

std::optional<IceCredentials> GstMediaSession::Core::restartIceStream() {
  if (agent == nullptr) return std::nullopt;
  if (!nice_agent_restart_stream(agent, iceStreamId())) return std::nullopt;
  return localIceCredentials();
}

bool GstMediaSession::Core::encode(const platform::PixelBufferRef& frame) {
  platform::MutexLock guard(refine_mutex);
  return encodeLocked(frame);
}

bool GstMediaSession::Core::encodeLocked(const platform::PixelBufferRef& frame) {
  bool periodic = false;
  if (encoder != nullptr) {
    const std::int64_t now = g_get_monotonic_time();
    platform::MutexLock guard(rate_mutex);
    periodic = key_frame_burst.periodicDue(now);
    if (periodic) key_frame_burst.keyFrameAsked(now, estimator.deliveredBps());
  }
  if (periodic) {
    followEstimate(true);  // the key frame is made at the burst's rate
    askKeyUnit();
  }
  if (!pushToEncoder(frame)) {
    ++frames_dropped;
    return false;
  }
  ++frames_pushed;
  return true;
}

bool GstMediaSession::Core::pushToEncoder(const platform::PixelBufferRef& frame) {
  auto* holder = new platform::PixelBufferRef(frame);
  platform::handOver(holder);
  auto* data = const_cast<std::uint8_t*>(frame->yPlane());
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, frame->byteCount(), 0,
                                                  frame->byteCount(), holder, [](gpointer p) {
                                                    platform::takeOver(p);
                                                    delete static_cast<platform::PixelBufferRef*>(p);
                                                  });
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, static_cast<gsize>(frame->yStride()) * static_cast<gsize>(frame->height())};
  gint strides[GST_VIDEO_MAX_PLANES] = {frame->yStride(), frame->uvStride()};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, frame->width(),
                                 frame->height(), 2, offsets, strides);
  if (GstClock* clock = gst_element_get_clock(pipeline)) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    GST_BUFFER_PTS(buffer) = now > base ? now - base : 0;
    gst_object_unref(clock);
  }
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) != GST_FLOW_OK) return false;
  last_encoded = frame;
  return true;
}

void GstMediaSession::Core::refineIfDue() {
  platform::MutexLock guard(refine_mutex);
  if (!refine_due_us || g_get_monotonic_time() < *refine_due_us) return;
  refine_due_us.reset();
  if (const platform::PixelBufferRef frame = last_encoded; frame && appsrc != nullptr) encodeLocked(frame);
}

void GstMediaSession::Core::encodeEarlyFrame() {
  platform::MutexLock guard(refine_mutex);
  if (early_turn != nullptr) gst_clock_id_unref(early_turn);
  early_turn = nullptr;
  const platform::PixelBufferRef frame = early_frame.take().value_or(nullptr);
  if (!frame) return;
  last_pushed_ns = early_frame_turn_ns;
  if (appsrc != nullptr) encodeLocked(frame);
}

void GstMediaSession::Core::askKeyUnit() {
  // In the stream ahead of the picture pushed next, whichever thread pushes it: the encoder
  // makes that picture (or one already on its way) a key frame. The payloader puts the parameter
  // sets before every key frame; asked for here as well, they went out twice, and a browser
  // answered each such key frame by asking for another.
  gst_element_send_event(appsrc, gst_video_event_new_downstream_force_key_unit(
                                     GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, 0));
}

void GstMediaSession::Core::encodeKeyFrame(const MediaSessionObserver& observer) {
  if (appsrc == nullptr) return;
  askKeyUnit();
  if (observer.on_picture_lost) observer.on_picture_lost();
}

IceConnectionState GstMediaSession::Core::webrtcIceState() const {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  if (webrtc != nullptr) g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  return static_cast<IceConnectionState>(static_cast<int>(state));
}

IceConnectionState GstMediaSession::Core::iceState() { return liveness.judged(webrtcIceState()); }

void GstMediaSession::Core::checkPath(const MediaSessionObserver& observer) {
  const auto change = liveness.check(g_get_monotonic_time(), webrtcIceState());
  if (change && observer.on_ice_connection_state) observer.on_ice_connection_state(*change);
}

void GstMediaSession::Core::connectionClosed() {
  std::vector<std::shared_ptr<GstDataChannel::Shared>> current;
  {
    platform::MutexLock guard(state_mutex);
    current = channels;
  }
  for (const auto& shared : current) {
    shared->connectionClosed();
  }
}

void GstMediaSession::Core::tuneTransport(const std::function<void(GObject*)>& watch_transport) {
  {
    platform::MutexLock guard(state_mutex);
    if (transport_tuned || transceiver == nullptr) return;
    transport_tuned = true;
  }
  if (webrtc != nullptr) {
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
      watch_transport(sctp);
      g_object_unref(sctp);
    }
  }
  GstWebRTCDTLSTransport* dtls = dtlsTransport();
  if (dtls == nullptr) return;
  watch_transport(G_OBJECT(dtls));
  GObject* ice_transport = nullptr;
  g_object_get(dtls, "transport", &ice_transport, nullptr);
  if (ice_transport != nullptr) {
    g_object_set(ice_transport, "send-buffer-size", kSocketBufferBytes, "receive-buffer-size", kSocketBufferBytes,
                 nullptr);
    g_object_unref(ice_transport);
  }
  gst_object_unref(dtls);
}

int GstMediaSession::Core::profileFrameRate() const {
  int fps = adapted_fps;
  if (encoding.max_framerate > 0) {
    const int limit = static_cast<int>(std::min<std::int64_t>(encoding.max_framerate, 1000));
    fps = fps > 0 ? std::min(fps, limit) : limit;
  }
  return fps;
}

int GstMediaSession::Core::pacedFrameRate() const {
  const int fps = profileFrameRate();
  const int allowed = estimate_fps;
  if (allowed <= 0) return fps;
  return fps > 0 ? std::min(fps, allowed) : allowed;
}

void GstMediaSession::Core::applyEncoderBitrate() {
  if (encoder == nullptr) return;
  std::int64_t cap = encoding.max_bitrate_bps;
  if (bounds_max_bps > 0) cap = cap > 0 ? std::min(cap, bounds_max_bps) : bounds_max_bps;
  sender_cap_bps = cap;
  sender_min_bps = encoding.min_bitrate_bps;
  profile_fps = profileFrameRate();
  maintain_resolution = encoding.maintain_resolution;
  followEstimate(true);
}

std::optional<std::int64_t> GstMediaSession::Core::availableOutgoingBitrate() {
  platform::MutexLock guard(rate_mutex);
  if (!estimator.hasBounds()) return std::nullopt;
  return estimator.estimate();
}

void GstMediaSession::Core::followEstimate(bool force) {
  if (encoder == nullptr) return;
  platform::MutexLock guard(rate_mutex);
  const std::int64_t estimate = estimator.estimate();
  const std::int64_t cap = sender_cap_bps;
  if (cap <= 0 && estimate <= 0) {
    // Nothing limits the encoder: it keeps its own default, and packets leave fast.
    guint kbps = 0;
    g_object_get(encoder, "bitrate", &kbps, nullptr);
    pacer.setRate(std::max(static_cast<std::int64_t>(kbps) * 1000 * kPacingFactor, kMinimumPacingBps));
    return;
  }
  std::int64_t target = cap > 0 && estimate > 0 ? std::min(cap, estimate) : std::max(cap, estimate);
  if (estimate > 0) target = key_frame_burst.limit(target, g_get_monotonic_time(), estimator.queueDelayUs());
  // The repairs going out take their part of the estimate.
  if (estimate > 0) {
    target = std::max(target - retransmissions.recentBps(g_get_monotonic_time()), std::min<std::int64_t>(sender_min_bps, target));
  }
  // Keeping the resolution, a rate too low for every frame of the profile costs frames, unless
  // the content's pictures at that rate fit it.
  const int caps_fps = profile_fps > 0 ? profile_fps.load() : Core::kDefaultFrameRate;
  const int fps = estimate > 0 && maintain_resolution
                      ? affordableFrameRate(target, caps_width, caps_height, caps_fps, encoded_sizes.meanBits())
                      : caps_fps;
  const int limit_fps = fps < caps_fps ? fps : 0;
  if (estimate > 0) pacer.setRate(pacingRate(estimate, target, loss_beyond_repair.replacing(g_get_monotonic_time())));
  if (!force && applied_target_bps > 0 && std::abs(target - applied_target_bps) * 100 < applied_target_bps * 3 &&
      limit_fps == estimate_fps) {
    return;
  }
  applied_target_bps = target;
  estimate_fps = limit_fps;

  // The encoder's rate control counts on the caps' frame rate: fewer frames each get more.
  std::int64_t kbps = target * caps_fps / fps / 1000;
  if (sender_min_bps > 0) kbps = std::max(kbps, sender_min_bps / 1000);
  kbps = std::clamp(kbps, kMinimumEncoderKbps, kMaximumEncoderKbps);
  // The encoder's buffer (VBV) is given in time, so it follows the bitrate.
  g_object_set(encoder, "bitrate", static_cast<guint>(kbps), nullptr);
  retransmissions.setEstimate(estimate);
  if (estimate <= 0) pacer.setRate(std::max(kbps * 1000 * kPacingFactor, kMinimumPacingBps));
}

void GstMediaSession::Core::followAnswer(const std::string& answer_sdp) {
  const auto payload_type = firstVideoPayloadType(answer_sdp);
  if (!payload_type || payloader == nullptr) return;
  if (options.playout_delay_extension) {
    playout_delay_id = headerExtensionId(answer_sdp, kPlayoutDelayExtensionUri).value_or(0);
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  {
    platform::MutexLock guard(state_mutex);
    if (transceiver != nullptr) trans = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver));
    chosen_payload_type = payload_type;
  }
  if (trans == nullptr) return;
  // Every packet carries its transport-wide number when the answer took the extension; the RTP
  // session numbers them and turns the receiver's feedback into per-packet times.
  if (const auto id = headerExtensionId(answer_sdp, kTransportWideCcExtensionUri); id && transport_cc_id == 0) {
    if (GstRTPHeaderExtension* extension =
            gst_rtp_header_extension_create_from_uri(std::string(kTransportWideCcExtensionUri).c_str())) {
      gst_rtp_header_extension_set_id(extension, static_cast<guint>(*id));
      g_signal_emit_by_name(payloader, "add-extension", extension);
      gst_object_unref(extension);
      transport_cc_id = *id;
    } else {
      platform::logWarning("media", "no transport-wide sequence number extension: the estimate has loss reports only");
    }
  }
  g_object_set(payloader, "pt", static_cast<guint>(*payload_type), nullptr);
  GstCaps* caps = gst_caps_from_string(chosenPayloadCaps(*payload_type).c_str());
  g_object_set(trans, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
  gst_object_unref(trans);
  video_ready = true;
}

std::optional<IceCredentials> GstMediaSession::Core::restartedCredentials() {
  platform::MutexLock guard(state_mutex);
  return restarted_credentials;
}

void GstMediaSession::Core::resendLocalCandidates(const MediaSessionObserver& observer) {
  std::vector<IceCandidate> candidates;
  {
    platform::MutexLock guard(state_mutex);
    candidates = local_candidates;
  }
  if (!observer.on_ice_candidate) return;
  for (const auto& candidate : candidates) observer.on_ice_candidate(candidate);
}

}  // namespace kv::peer
