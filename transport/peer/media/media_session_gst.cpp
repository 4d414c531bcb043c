#define GST_USE_UNSTABLE_API
#include "transport/peer/media/media_session_gst.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "transport/peer/media/gst_stats_report.h"
#include "transport/peer/media/h264_codecs.h"
#include "transport/peer/media/ice_server_uris.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {

namespace {

constexpr int kFirstPayloadType = 96;
// Loss in a key-frame burst stalls the picture; big socket buffers absorb the burst (the kernel
// caps them at its own maximum).
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr std::int64_t kMinimumEncoderKbps = 100;
constexpr std::int64_t kMaximumEncoderKbps = 2'048'000;
// The encoder's frame rate before anything sets one.
constexpr int kDefaultFrameRate = 60;

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

bool ensureGstreamer() {
  static const bool ok = [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      if (error != nullptr) g_error_free(error);
      return false;
    }
    return true;
  }();
  return ok;
}

// A new element of the factory, already in the bin (which then owns it).
GstElement* addElement(GstElement* bin, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) throw signalling::TransportError::unavailable();
  if (!gst_bin_add(GST_BIN(bin), element)) throw signalling::TransportError::unavailable();
  return element;
}

std::string errorText(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

std::optional<std::string> sdpText(const GstWebRTCSessionDescription* description) {
  if (description == nullptr || description->sdp == nullptr) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  g_free(text);
  return result;
}

std::optional<SessionDescription> sessionDescription(const GstWebRTCSessionDescription* description) {
  auto text = sdpText(description);
  if (!text) return std::nullopt;
  if (description->type != GST_WEBRTC_SDP_TYPE_OFFER && description->type != GST_WEBRTC_SDP_TYPE_ANSWER) {
    return std::nullopt;
  }
  return SessionDescription{
      description->type == GST_WEBRTC_SDP_TYPE_OFFER ? SessionDescriptionType::offer : SessionDescriptionType::answer,
      std::move(*text)};
}

DataChannelState dataChannelState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
  }
  return DataChannelState::connecting;
}

bool elementsAvailable() {
  for (const char* factory : {"webrtcbin", "appsrc", "x264enc", "h264parse", "rtph264pay", "rtph264depay",
                              "avdec_h264", "videoconvert", "appsink", "nicesrc", "nicesink", "dtlssrtpenc",
                              "sctpenc"}) {
    GstElementFactory* found = gst_element_factory_find(factory);
    if (found == nullptr) return false;
    gst_object_unref(found);
  }
  return true;
}

// Frame counts, sizes, rate and coding time of one coder, measured by probes on its pads.
class FrameCounter {
 public:
  // The coders keep the frame order (no B-frames) but not the timestamps (encoders add a
  // large offset), so frames are matched first in, first out.
  void entered() {
    std::lock_guard guard(mutex_);
    entered_.push_back(monotonicSeconds());
    if (entered_.size() > 64) entered_.pop_front();
  }

  void left(int width, int height) {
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

  // Adds WebRTC's frame values to an RTP entry; nothing before the first frame.
  void addTo(StatisticsEntry& entry, const char* frames_key, const char* seconds_key) {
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

 private:
  std::mutex mutex_;
  std::deque<double> entered_;
  std::uint64_t frames_ = 0;
  double total_seconds_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::deque<double> recent_;
};

// --- Data channel ------------------------------------------------------------------------------

class GstDataChannel final : public MediaDataChannel {
 public:
  // Held by the signal handlers weakly and by the channel object strongly.
  struct Shared {
    GstWebRTCDataChannel* channel = nullptr;  // own reference
    std::vector<gulong> handler_ids;

    // Held while a handler runs: messages keep their order, and replacing or detaching the
    // handlers waits for a handler in progress.
    std::mutex mutex;
    std::atomic<bool> detached{false};  // written under mutex
    bool handlers_set = false;
    std::vector<Bytes> early_messages;
    Handlers handlers;

    ~Shared() {
      if (channel != nullptr) gst_object_unref(channel);
    }

    void deliverMessage(Bytes message) {
      std::lock_guard guard(mutex);
      if (detached) return;
      if (!handlers_set) {
        early_messages.push_back(std::move(message));
        return;
      }
      if (handlers.on_message) handlers.on_message(std::move(message));
    }

    void deliverState() {
      std::lock_guard guard(mutex);
      if (detached || !handlers.on_state_change) return;
      handlers.on_state_change();
    }

    // The session ends: no handler is called any more.
    void detach() {
      {
        std::lock_guard guard(mutex);
        if (detached) return;
        detached = true;
        handlers = {};
        early_messages.clear();
      }
      for (const gulong id : handler_ids) g_signal_handler_disconnect(channel, id);
      handler_ids.clear();
    }
  };

  static std::shared_ptr<Shared> wrap(GstWebRTCDataChannel* channel);

  explicit GstDataChannel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(shared_->channel, "label", &label, nullptr);
    std::string result = label != nullptr ? label : "";
    g_free(label);
    return result;
  }

  bool isOrdered() const override {
    gboolean ordered = FALSE;
    g_object_get(shared_->channel, "ordered", &ordered, nullptr);
    return ordered != FALSE;
  }

  DataChannelState readyState() const override {
    // Once its session ended the channel is left alone (webrtcbin 1.22.0 may have freed what
    // the channel still points to).
    if (shared_->detached) return DataChannelState::closed;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(shared_->channel, "ready-state", &state, nullptr);
    return dataChannelState(state);
  }

  std::uint64_t bufferedAmount() const override {
    if (shared_->detached) return 0;
    guint64 amount = 0;
    g_object_get(shared_->channel, "buffered-amount", &amount, nullptr);
    return amount;
  }

  bool sendText(const std::string& text) override {
    if (readyState() != DataChannelState::open) return false;
    // The library takes a C string: text with a NUL in it would go out cut short.
    if (text.find('\0') != std::string::npos) return false;
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_string_full(shared_->channel, text.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    return sent != FALSE;
  }

  void setHandlers(Handlers handlers) override {
    std::lock_guard guard(shared_->mutex);
    if (shared_->detached) return;
    shared_->handlers = std::move(handlers);
    shared_->handlers_set = true;
    auto early = std::move(shared_->early_messages);
    shared_->early_messages.clear();
    if (shared_->handlers.on_message) {
      for (auto& message : early) shared_->handlers.on_message(std::move(message));
    }
  }

  void close() override {
    const DataChannelState state = readyState();
    if (state == DataChannelState::closing || state == DataChannelState::closed) return;
    gst_webrtc_data_channel_close(shared_->channel);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct WeakChannel {
  std::weak_ptr<GstDataChannel::Shared> shared;
};

void freeWeakChannel(gpointer data, GClosure*) { delete static_cast<WeakChannel*>(data); }

void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) {
    shared->deliverMessage(text != nullptr ? bytesOf(text) : Bytes{});
  }
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) {
    gsize size = 0;
    const auto* raw = bytes != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    shared->deliverMessage(raw != nullptr ? Bytes(raw, raw + size) : Bytes{});
  }
}

void onChannelState(GObject*, GParamSpec*, gpointer data) {
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) shared->deliverState();
}

std::shared_ptr<GstDataChannel::Shared> GstDataChannel::wrap(GstWebRTCDataChannel* channel) {
  auto shared = std::make_shared<Shared>();
  shared->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  const auto connect = [&](const char* signal, GCallback callback) {
    shared->handler_ids.push_back(g_signal_connect_data(channel, signal, callback, new WeakChannel{shared},
                                                        freeWeakChannel, GConnectFlags(0)));
  };
  connect("on-message-string", G_CALLBACK(onChannelString));
  connect("on-message-data", G_CALLBACK(onChannelData));
  connect("notify::ready-state", G_CALLBACK(onChannelState));
  return shared;
}

// --- Video tracks ------------------------------------------------------------------------------

class GstVideoTrack final : public VideoTrack {
 public:
  void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) override {
    if (!renderer) return;
    std::lock_guard guard(mutex_);
    if (std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end()) renderers_.push_back(renderer);
  }

  void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) override {
    std::lock_guard guard(mutex_);
    renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
  }

  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isEnabled() const { return enabled_; }

  // Media thread: hands one decoded frame to every renderer.
  void render(const DecodedFrame& frame) {
    if (!enabled_) return;
    std::vector<std::shared_ptr<VideoRenderer>> renderers;
    {
      std::lock_guard guard(mutex_);
      renderers = renderers_;
    }
    for (const auto& renderer : renderers) renderer->renderFrame(frame);
  }

 private:
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  std::vector<std::shared_ptr<VideoRenderer>> renderers_;
};

}  // namespace

// --- Session core -----------------------------------------------------------------------------

struct GstMediaSession::Core {
  bool is_host = false;
  GstMediaOptions options;

  GstElement* pipeline = nullptr;  // own reference
  GstElement* webrtc = nullptr;    // the rest are owned by the pipeline
  GstElement* appsrc = nullptr;
  GstElement* encoder = nullptr;
  GstElement* payloader = nullptr;
  NiceAgent* agent = nullptr;  // own reference
  std::vector<std::pair<GObject*, gulong>> handler_ids;

  // The gate: reports run only while it is open; shutDown() closes it and waits for those in
  // progress.
  std::mutex gate_mutex;
  std::condition_variable gate_idle;
  int active_reports = 0;
  bool is_closed = false;
  // Replaced under gate_mutex; a report works on the snapshot it took when it entered.
  std::shared_ptr<const MediaSessionObserver> observer = std::make_shared<MediaSessionObserver>();

  // Promises handed to webrtcbin and not answered yet. webrtcbin drops the requests still queued
  // when it stops without answering them; interrupting them at shutdown runs their change
  // functions, which release what they hold.
  std::mutex promise_mutex;
  std::vector<GstPromise*> pending_promises;

  // Shared with GStreamer's threads.
  mutable std::mutex state_mutex;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // own reference: host at creation, viewer at its video pad
  std::optional<std::string> local_sdp;            // latest description being set, for candidate mids
  std::vector<IceCandidate> local_candidates;
  bool restart_on_next_offer = false;
  // Credentials this end took over from libnice at a restart. webrtcbin keeps writing the ones
  // it generated first into later descriptions, so those are rewritten with these.
  std::optional<IceCredentials> restarted_credentials;
  std::optional<int> chosen_payload_type;
  bool transport_tuned = false;
  bool viewer_decoding = false;
  std::vector<std::weak_ptr<GstDataChannel::Shared>> channels;
  std::vector<std::string> added_turn_servers;
  std::shared_ptr<GstVideoTrack> remote_track;
  std::atomic<bool> video_ready{false};

  // Main thread only.
  std::shared_ptr<GstVideoTrack> screen_track;
  EncodingParameters encoding;
  std::int64_t bounds_max_bps = 0;
  int adapted_fps = 0;
  std::atomic<int> caps_width{0};  // read by the encoder's probe too
  std::atomic<int> caps_height{0};
  int caps_fps = 0;
  std::optional<std::int64_t> last_pushed_ns;
  std::uint64_t frames_pushed = 0;
  std::uint64_t frames_dropped = 0;

  FrameCounter coder_frames;  // the encoder (host) or the decoder (viewer)

  ~Core() { release(); }

  // Runs f (a report to the peer, or work that touches the pipeline from a media thread)
  // unless the session is closed; shutDown waits for it.
  template <typename F>
  void report(F&& f) {
    std::shared_ptr<const MediaSessionObserver> snapshot;
    {
      std::lock_guard guard(gate_mutex);
      if (is_closed) return;
      ++active_reports;
      snapshot = observer;
    }
    f(*snapshot);
    {
      std::lock_guard guard(gate_mutex);
      --active_reports;
    }
    gate_idle.notify_all();
  }

  bool closed() {
    std::lock_guard guard(gate_mutex);
    return is_closed;
  }

  void shutDown() {
    {
      std::unique_lock guard(gate_mutex);
      if (is_closed) return;
      is_closed = true;
      gate_idle.wait(guard, [this] { return active_reports == 0; });
      observer = std::make_shared<MediaSessionObserver>();
    }
    std::vector<std::weak_ptr<GstDataChannel::Shared>> open_channels;
    {
      std::lock_guard guard(state_mutex);
      open_channels.swap(channels);
    }
    for (const auto& weak : open_channels) {
      if (auto channel = weak.lock()) channel->detach();
    }
    for (const auto& [object, id] : handler_ids) {
      if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
    }
    handler_ids.clear();
    std::vector<GstPromise*> unanswered;
    {
      std::lock_guard guard(promise_mutex);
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
  }

  void release() {
    {
      std::lock_guard guard(state_mutex);
      if (transceiver != nullptr) gst_object_unref(transceiver);
      transceiver = nullptr;
    }
    if (agent != nullptr) g_object_unref(agent);
    agent = nullptr;
    if (pipeline != nullptr) gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = appsrc = encoder = payloader = nullptr;
  }

  // The DTLS transport under the transceiver; a new reference or nullptr.
  GstWebRTCDTLSTransport* dtlsTransport() {
    GstWebRTCRTPTransceiver* trans = nullptr;
    {
      std::lock_guard guard(state_mutex);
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

  guint iceStreamId() {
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

  std::optional<IceCredentials> localIceCredentials() {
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

  // New local credentials for the stream (its checks start over); nothing when libnice is out
  // of reach.
  std::optional<IceCredentials> restartIceStream() {
    if (agent == nullptr) return std::nullopt;
    if (!nice_agent_restart_stream(agent, iceStreamId())) return std::nullopt;
    return localIceCredentials();
  }

  void tuneTransport() {
    {
      std::lock_guard guard(state_mutex);
      if (transport_tuned || transceiver == nullptr) return;
      transport_tuned = true;
    }
    GstWebRTCDTLSTransport* dtls = dtlsTransport();
    if (dtls == nullptr) return;
    GObject* ice_transport = nullptr;
    g_object_get(dtls, "transport", &ice_transport, nullptr);
    if (ice_transport != nullptr) {
      g_object_set(ice_transport, "send-buffer-size", kSocketBufferBytes, "receive-buffer-size", kSocketBufferBytes,
                   nullptr);
      g_object_unref(ice_transport);
    }
    gst_object_unref(dtls);
  }

  int pacedFrameRate() const {
    int fps = adapted_fps;
    if (encoding.max_framerate > 0) {
      const int limit = static_cast<int>(std::min<std::int64_t>(encoding.max_framerate, 1000));
      fps = fps > 0 ? std::min(fps, limit) : limit;
    }
    return fps;
  }

  void applyEncoderBitrate() {
    if (encoder == nullptr) return;
    std::int64_t cap = encoding.max_bitrate_bps;
    if (bounds_max_bps > 0) cap = cap > 0 ? std::min(cap, bounds_max_bps) : bounds_max_bps;
    if (cap <= 0) return;
    std::int64_t kbps = cap / 1000;
    if (encoding.min_bitrate_bps > 0) kbps = std::max(kbps, encoding.min_bitrate_bps / 1000);
    kbps = std::clamp(kbps, kMinimumEncoderKbps, kMaximumEncoderKbps);
    g_object_set(encoder, "bitrate", static_cast<guint>(kbps), nullptr);
  }

  // Host, after the answer: send with the payload type the answer chose.
  void followAnswer(const std::string& answer_sdp) {
    const auto payload_type = firstVideoPayloadType(answer_sdp);
    if (!payload_type || payloader == nullptr) return;
    GstWebRTCRTPTransceiver* trans = nullptr;
    {
      std::lock_guard guard(state_mutex);
      if (transceiver != nullptr) trans = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver));
      chosen_payload_type = payload_type;
    }
    if (trans == nullptr) return;
    g_object_set(payloader, "pt", static_cast<guint>(*payload_type), nullptr);
    GstCaps* caps = gst_caps_from_string(chosenPayloadCaps(*payload_type).c_str());
    g_object_set(trans, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(trans);
    video_ready = true;
  }

  std::optional<IceCredentials> restartedCredentials() {
    std::lock_guard guard(state_mutex);
    return restarted_credentials;
  }

  // Runs inside report().
  void resendLocalCandidates(const MediaSessionObserver& observer) {
    std::vector<IceCandidate> candidates;
    {
      std::lock_guard guard(state_mutex);
      candidates = local_candidates;
    }
    if (!observer.on_ice_candidate) return;
    for (const auto& candidate : candidates) observer.on_ice_candidate(candidate);
  }
};

namespace {

using Core = GstMediaSession::Core;

struct WeakCore {
  std::weak_ptr<Core> core;
};

void freeWeakCore(gpointer data, GClosure*) { delete static_cast<WeakCore*>(data); }
void freeWeakCoreNotify(gpointer data) { delete static_cast<WeakCore*>(data); }

std::shared_ptr<Core> coreOf(gpointer data) { return static_cast<WeakCore*>(data)->core.lock(); }

void connectSignal(const std::shared_ptr<Core>& core, gpointer object, const char* signal, GCallback callback) {
  const gulong id =
      g_signal_connect_data(object, signal, callback, new WeakCore{core}, freeWeakCore, GConnectFlags(0));
  core->handler_ids.emplace_back(G_OBJECT(object), id);
}

// --- webrtcbin signals ---

void onIceCandidate(GstElement*, guint mline_index, gchar* text, gpointer data) {
  const auto core = coreOf(data);
  if (!core || text == nullptr) return;
  IceCandidate candidate;
  candidate.sdp = text;
  candidate.sdp_mline_index = static_cast<std::int32_t>(mline_index);
  {
    std::lock_guard guard(core->state_mutex);
    if (core->local_sdp) candidate.sdp_mid = mediaSectionMid(*core->local_sdp, candidate.sdp_mline_index);
    core->local_candidates.push_back(candidate);
  }
  core->report([&](const MediaSessionObserver& observer) {
    if (observer.on_ice_candidate) observer.on_ice_candidate(candidate);
  });
}

void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  const auto core = coreOf(data);
  if (!core) return;
  core->report([&](const MediaSessionObserver& observer) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
      core->tuneTransport();
    }
    if (observer.on_ice_connection_state) {
      observer.on_ice_connection_state(static_cast<IceConnectionState>(static_cast<int>(state)));
    }
  });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const auto core = coreOf(data);
  if (!core || channel == nullptr) return;
  auto shared = GstDataChannel::wrap(channel);
  bool reported = false;
  core->report([&](const MediaSessionObserver& observer) {
    {
      std::lock_guard guard(core->state_mutex);
      core->channels.push_back(shared);
    }
    reported = true;
    if (observer.on_data_channel) observer.on_data_channel(std::make_shared<GstDataChannel>(shared));
  });
  if (!reported) shared->detach();
}

GstPadProbeReturn onCoderInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (const auto core = coreOf(data)) {
    if (GST_PAD_PROBE_INFO_BUFFER(info) != nullptr) core->coder_frames.entered();
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onCoderOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (const auto core = coreOf(data)) {
    if (GST_PAD_PROBE_INFO_BUFFER(info) != nullptr) core->coder_frames.left(core->caps_width, core->caps_height);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDecoderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto core = coreOf(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!core || buffer == nullptr) return GST_PAD_PROBE_OK;
  int width = 0;
  int height = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    gst_caps_unref(caps);
  }
  core->coder_frames.left(width, height);
  return GST_PAD_PROBE_OK;
}

void probeCoder(const std::shared_ptr<Core>& core, GstElement* coder, GstPadProbeCallback on_output) {
  GstPad* sink = gst_element_get_static_pad(coder, "sink");
  GstPad* src = gst_element_get_static_pad(coder, "src");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, onCoderInput, new WeakCore{core}, freeWeakCoreNotify);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_output, new WeakCore{core}, freeWeakCoreNotify);
  gst_object_unref(sink);
  gst_object_unref(src);
}

// One decoded NV12 sample as a pixel buffer of its own (the platform's frame type).
platform::PixelBufferRef pixelBufferOf(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12) {
    return nullptr;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return nullptr;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  auto pixels = std::make_shared<platform::PixelBuffer>(width, height);
  const int rows = std::min(pixels->height(), height);
  const int row_bytes = std::min(pixels->width(), width);
  const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* uv = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
  const int y_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const int uv_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
  for (int row = 0; row < rows; ++row) {
    std::memcpy(pixels->yPlane() + static_cast<std::size_t>(row) * pixels->yStride(),
                y + static_cast<std::size_t>(row) * y_stride, row_bytes);
  }
  for (int row = 0; row < rows / 2; ++row) {
    std::memcpy(pixels->uvPlane() + static_cast<std::size_t>(row) * pixels->uvStride(),
                uv + static_cast<std::size_t>(row) * uv_stride, row_bytes);
  }
  gst_video_frame_unmap(&frame);
  return pixels;
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  if (const auto core = coreOf(data)) {
    std::shared_ptr<GstVideoTrack> track;
    {
      std::lock_guard guard(core->state_mutex);
      track = core->remote_track;
    }
    if (track && track->isEnabled()) {
      if (auto pixels = pixelBufferOf(sample)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const std::int64_t pts =
            GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)) : 0;
        core->report([&](const MediaSessionObserver&) { track->render(DecodedFrame{std::move(pixels), pts}); });
      }
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Viewer: decode the video pad webrtcbin adds. Runs inside the gate.
void decodeVideoPad(const std::shared_ptr<Core>& core, GstPad* pad, const MediaSessionObserver& observer) {
  std::shared_ptr<GstVideoTrack> track;
  {
    std::lock_guard guard(core->state_mutex);
    if (core->viewer_decoding || core->pipeline == nullptr) return;
    core->viewer_decoding = true;
    GstWebRTCRTPTransceiver* trans = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver") != nullptr) {
      g_object_get(pad, "transceiver", &trans, nullptr);
    }
    if (trans != nullptr && core->transceiver == nullptr) {
      core->transceiver = trans;
    } else if (trans != nullptr) {
      gst_object_unref(trans);
    }
    core->remote_track = std::make_shared<GstVideoTrack>();
    track = core->remote_track;
  }
  core->tuneTransport();
  GstElement* bin = core->pipeline;
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* decoder = HighRefreshDecoderFactory().createDecoder(highRefreshCodecs().front());
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (depay == nullptr || parse == nullptr || decoder == nullptr || convert == nullptr || sink == nullptr) {
    for (GstElement* element : {depay, parse, decoder, convert, sink}) {
      if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
    }
    return;
  }
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=NV12");
  g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "emit-signals", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new WeakCore{core}, freeWeakCoreNotify);

  gst_bin_add_many(GST_BIN(bin), depay, parse, decoder, convert, sink, nullptr);
  gst_element_link_many(depay, parse, decoder, convert, sink, nullptr);
  probeCoder(core, decoder, onDecoderOutput);
  for (GstElement* element : {sink, convert, decoder, parse, depay}) gst_element_sync_state_with_parent(element);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, depay_sink);
  gst_object_unref(depay_sink);
  if (linked == GST_PAD_LINK_OK && observer.on_remote_video_track) observer.on_remote_video_track(track);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  const auto core = coreOf(data);
  if (!core || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  core->report([&](const MediaSessionObserver& observer) { decodeVideoPad(core, pad, observer); });
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    if (const auto core = coreOf(data)) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      g_printerr("media pipeline error from %s: %s (%s)\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                 errorText(error, "unknown").c_str(), debug != nullptr ? debug : "");
      if (error != nullptr) g_error_free(error);
      g_free(debug);
      // The media has stopped for good: report it as the connection failing.
      core->report([&](const MediaSessionObserver& observer) {
        if (observer.on_ice_connection_state) observer.on_ice_connection_state(IceConnectionState::failed);
      });
    }
  }
  // Nobody watches this bus: keep nothing on it. Dropping hands the message to us.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// --- Promises ---

struct PromiseContext {
  std::weak_ptr<Core> core;
  std::function<void(Core&, const GstStructure*, const MediaSessionObserver&)> on_reply;
};

void onPromiseChanged(GstPromise* promise, gpointer data) {
  auto* context = static_cast<PromiseContext*>(data);
  if (const auto core = context->core.lock()) {
    {
      std::lock_guard guard(core->promise_mutex);
      auto& pending = core->pending_promises;
      pending.erase(std::remove(pending.begin(), pending.end(), promise), pending.end());
    }
    const GstStructure* reply =
        gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    core->report([&](const MediaSessionObserver& observer) { context->on_reply(*core, reply, observer); });
  }
  gst_promise_unref(promise);
}

void freePromiseContext(gpointer data) { delete static_cast<PromiseContext*>(data); }

// The reply handler runs inside the gate. The change function drops the promise's last
// reference once it has run.
GstPromise* newPromise(const std::shared_ptr<Core>& core,
                       std::function<void(Core&, const GstStructure*, const MediaSessionObserver&)> on_reply) {
  GstPromise* promise = gst_promise_new_with_change_func(
      onPromiseChanged, new PromiseContext{core, std::move(on_reply)}, freePromiseContext);
  std::lock_guard guard(core->promise_mutex);
  core->pending_promises.push_back(promise);
  return promise;
}

std::optional<std::string> replyError(const GstStructure* reply, bool reply_required) {
  if (reply == nullptr) {
    if (reply_required) return std::string("the media connection did not answer");
    return std::nullopt;
  }
  if (!gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = errorText(error, "description refused");
  if (error != nullptr) g_error_free(error);
  return text;
}

GstWebRTCSessionDescription* parseDescription(const SessionDescription& description) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    if (message != nullptr) gst_sdp_message_free(message);
    return nullptr;
  }
  return gst_webrtc_session_description_new(
      description.type == SessionDescriptionType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
      message);
}

std::optional<SessionDescription> readDescription(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc, property, &description, nullptr);
  auto result = sessionDescription(description);
  if (description != nullptr) gst_webrtc_session_description_free(description);
  return result;
}

void assemble(const std::shared_ptr<Core>& core, const MediaConfiguration& configuration,
              const GstMediaOptions& options) {

  core->pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(core->pipeline);
  core->webrtc = addElement(core->pipeline, "webrtcbin");
  gst_util_set_object_arg(G_OBJECT(core->webrtc), "bundle-policy", "max-bundle");
  if (configuration.relay_only) gst_util_set_object_arg(G_OBJECT(core->webrtc), "ice-transport-policy", "relay");
  if (!configuration.is_host && options.zero_playout_delay) g_object_set(core->webrtc, "latency", 0u, nullptr);

  const auto uris = gstIceServerUris(configuration.ice_servers);
  if (!uris.stun.empty()) g_object_set(core->webrtc, "stun-server", uris.stun.front().c_str(), nullptr);
  for (const auto& turn : uris.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.c_str(), &added);
    if (added) core->added_turn_servers.push_back(turn);
  }

  GObject* ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    for (const auto& address : options.local_addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &core->agent, nullptr);
    }
    g_object_unref(ice);
  }
  // libnice would otherwise look for routers by UPnP multicast, which WebRTC never does.
  if (core->agent != nullptr) g_object_set(core->agent, "upnp", FALSE, nullptr);

  if (configuration.is_host) {
    const auto codecs = HighRefreshEncoderFactory().supportedCodecs();
    core->appsrc = addElement(core->pipeline, "appsrc");
    core->encoder = HighRefreshEncoderFactory().createEncoder(codecs.front());
    if (core->encoder == nullptr || !gst_bin_add(GST_BIN(core->pipeline), core->encoder)) {
      throw signalling::TransportError::unavailable();
    }
    GstElement* parse = addElement(core->pipeline, "h264parse");
    core->payloader = addElement(core->pipeline, "rtph264pay");
    g_object_set(core->appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-buffers",
                 static_cast<guint64>(3), "block", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(core->appsrc), "leaky-type", "downstream");
    g_object_set(core->payloader, "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(kFirstPayloadType),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(core->payloader), "aggregate-mode", "zero-latency");
    if (!gst_element_link_many(core->appsrc, core->encoder, parse, core->payloader, nullptr)) {
      throw signalling::TransportError::unavailable();
    }
    GstPad* sink = gst_element_request_pad_simple(core->webrtc, "sink_%u");
    if (sink == nullptr) throw signalling::TransportError::unavailable();
    GstPad* source = gst_element_get_static_pad(core->payloader, "src");
    const GstPadLinkReturn linked = gst_pad_link(source, sink);
    gst_object_unref(source);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (linked == GST_PAD_LINK_OK) g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (transceiver == nullptr) throw signalling::TransportError::unavailable();
    core->transceiver = transceiver;
    GstCaps* preferences = gst_caps_from_string(codecPreferenceCaps(codecs, kFirstPayloadType).c_str());
    g_object_set(transceiver, "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
    gst_util_set_object_arg(G_OBJECT(transceiver), "direction", "sendonly");
    probeCoder(core, core->encoder, onCoderOutput);
  } else {
    connectSignal(core, core->webrtc, "pad-added", G_CALLBACK(onPadAdded));
  }

  connectSignal(core, core->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate));
  connectSignal(core, core->webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState));
  connectSignal(core, core->webrtc, "on-data-channel", G_CALLBACK(onDataChannel));

  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, new WeakCore{core}, freeWeakCoreNotify);
  gst_object_unref(bus);

  // Playing before anything is negotiated: webrtcbin makes data channels only once running.
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw signalling::TransportError::unavailable();
  }
}

}  // namespace

// --- Engine -----------------------------------------------------------------------------------

GstMediaOptions GstMediaOptions::fromEnvironment() {
  GstMediaOptions options;
  if (const char* addresses = std::getenv("KV_MEDIA_LOCAL_ADDRESSES")) {
    std::string_view rest = addresses;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = rest.substr(0, comma);
      if (!item.empty()) options.local_addresses.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return options;
}

GstMediaEngine::GstMediaEngine(GstMediaOptions options) : options_(std::move(options)) {}

bool GstMediaEngine::isAvailable() { return ensureGstreamer() && elementsAvailable(); }

std::shared_ptr<MediaSession> GstMediaEngine::createSession(const MediaConfiguration& configuration) {
  if (!isAvailable()) return nullptr;
  auto core = std::make_shared<Core>();
  core->is_host = configuration.is_host;
  core->options = options_;
  try {
    assemble(core, configuration, options_);
  } catch (const signalling::TransportError&) {
    core->shutDown();
    return nullptr;
  }
  return std::make_shared<GstMediaSession>(std::move(core));
}

// --- Session ----------------------------------------------------------------------------------

GstMediaSession::GstMediaSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

GstMediaSession::~GstMediaSession() { close(); }

void GstMediaSession::close() { core_->shutDown(); }

void GstMediaSession::setObserver(MediaSessionObserver observer) {
  std::lock_guard guard(core_->gate_mutex);
  if (!core_->is_closed) core_->observer = std::make_shared<const MediaSessionObserver>(std::move(observer));
}

std::shared_ptr<VideoTrack> GstMediaSession::addScreenTrack() {
  if (!core_->is_host || core_->closed()) return nullptr;
  if (!core_->screen_track) core_->screen_track = std::make_shared<GstVideoTrack>();
  return core_->screen_track;
}

std::shared_ptr<MediaDataChannel> GstMediaSession::createDataChannel(const std::string& label) {
  if (core_->closed()) return nullptr;
  GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (channel == nullptr) return nullptr;
  auto shared = GstDataChannel::wrap(channel);
  gst_object_unref(channel);
  {
    std::lock_guard guard(core_->state_mutex);
    core_->channels.push_back(shared);
  }
  return std::make_shared<GstDataChannel>(shared);
}

void GstMediaSession::createOffer(DescriptionCompletion completion) {
  if (core_->closed()) return;
  GstPromise* promise = newPromise(core_, [completion = std::move(completion)](Core& core, const GstStructure* reply, const MediaSessionObserver&) {
    auto error = replyError(reply, true);
    GstWebRTCSessionDescription* offer = nullptr;
    if (!error) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    auto description = sessionDescription(offer);
    if (offer != nullptr) gst_webrtc_session_description_free(offer);
    if (description) {
      bool restart = false;
      {
        std::lock_guard guard(core.state_mutex);
        restart = std::exchange(core.restart_on_next_offer, false);
      }
      if (restart) {
        if (auto credentials = core.restartIceStream()) {
          std::lock_guard guard(core.state_mutex);
          core.restarted_credentials = std::move(credentials);
        }
      }
      if (const auto credentials = core.restartedCredentials()) {
        description->sdp = replaceIceCredentials(description->sdp, *credentials);
      }
    } else if (!error) {
      error = "no offer was made";
    }
    completion(std::move(description), std::move(error));
  });
  g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, promise);
}

void GstMediaSession::createAnswer(DescriptionCompletion completion) {
  if (core_->closed()) return;
  GstPromise* promise = newPromise(core_, [completion = std::move(completion)](Core& core, const GstStructure* reply, const MediaSessionObserver&) {
    auto error = replyError(reply, true);
    GstWebRTCSessionDescription* answer = nullptr;
    if (!error) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    auto description = sessionDescription(answer);
    if (answer != nullptr) gst_webrtc_session_description_free(answer);
    if (description) {
      if (const auto credentials = core.restartedCredentials()) {
        description->sdp = replaceIceCredentials(description->sdp, *credentials);
      }
    } else if (!error) {
      error = "no answer was made";
    }
    completion(std::move(description), std::move(error));
  });
  g_signal_emit_by_name(core_->webrtc, "create-answer", nullptr, promise);
}

void GstMediaSession::setLocalDescription(const SessionDescription& description, Completion completion) {
  if (core_->closed()) return;
  GstWebRTCSessionDescription* parsed = parseDescription(description);
  if (parsed == nullptr) {
    core_->report([&](const MediaSessionObserver&) { completion(std::string("the description cannot be read")); });
    return;
  }
  // A restarted description goes out with the candidates gathered at the start: libnice does
  // not gather again.
  const auto previous = localDescription();
  const auto previous_credentials = previous ? iceCredentials(previous->sdp) : std::nullopt;
  const auto new_credentials = iceCredentials(description.sdp);
  const bool restarted = previous_credentials && new_credentials && *previous_credentials != *new_credentials;
  {
    // Candidates start arriving while the description is being set; they take their mid from it.
    std::lock_guard guard(core_->state_mutex);
    core_->local_sdp = description.sdp;
  }
  GstPromise* promise =
      newPromise(core_, [completion = std::move(completion), restarted](Core& core, const GstStructure* reply, const MediaSessionObserver& observer) {
        const auto error = replyError(reply, false);
        completion(error);
        if (!error && restarted) core.resendLocalCandidates(observer);
      });
  g_signal_emit_by_name(core_->webrtc, "set-local-description", parsed, promise);
  gst_webrtc_session_description_free(parsed);
}

void GstMediaSession::setRemoteDescription(const SessionDescription& description, Completion completion) {
  if (core_->closed()) return;
  GstWebRTCSessionDescription* parsed = parseDescription(description);
  if (parsed == nullptr) {
    core_->report([&](const MediaSessionObserver&) { completion(std::string("the description cannot be read")); });
    return;
  }
  // An offer with new ICE credentials restarts ICE: this end restarts its stream first, and its
  // answer carries the new credentials.
  if (description.type == SessionDescriptionType::offer) {
    const auto current = remoteDescription();
    const auto current_credentials = current ? iceCredentials(current->sdp) : std::nullopt;
    const auto offered = iceCredentials(description.sdp);
    if (current_credentials && offered && *current_credentials != *offered) {
      if (auto credentials = core_->restartIceStream()) {
        std::lock_guard guard(core_->state_mutex);
        core_->restarted_credentials = std::move(credentials);
      }
    }
  }
  const bool is_answer = description.type == SessionDescriptionType::answer;
  GstPromise* promise = newPromise(
      core_, [completion = std::move(completion), sdp = description.sdp, is_answer](Core& core, const GstStructure* reply, const MediaSessionObserver&) {
        const auto error = replyError(reply, false);
        if (!error && is_answer && core.is_host) core.followAnswer(sdp);
        completion(error);
      });
  g_signal_emit_by_name(core_->webrtc, "set-remote-description", parsed, promise);
  gst_webrtc_session_description_free(parsed);
}

void GstMediaSession::addIceCandidate(const IceCandidate& candidate) {
  if (core_->closed() || candidate.sdp.empty() || candidate.sdp_mline_index < 0) return;
  std::string text = candidate.sdp;
  if (text.starts_with("a=")) text.erase(0, 2);
  if (text.empty() || text.find('\0') != std::string::npos) return;
  g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", static_cast<guint>(candidate.sdp_mline_index),
                        text.c_str());
}

std::optional<SessionDescription> GstMediaSession::localDescription() const {
  if (core_->closed()) return std::nullopt;
  return readDescription(core_->webrtc, "local-description");
}

std::optional<SessionDescription> GstMediaSession::remoteDescription() const {
  if (core_->closed()) return std::nullopt;
  return readDescription(core_->webrtc, "remote-description");
}

SignalingState GstMediaSession::signalingState() const {
  if (core_->closed()) return SignalingState::closed;
  GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
  g_object_get(core_->webrtc, "signaling-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::have_local_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::have_remote_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::have_local_pranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::have_remote_pranswer;
  }
  return SignalingState::stable;
}

IceConnectionState GstMediaSession::iceConnectionState() const {
  if (core_->closed()) return IceConnectionState::closed;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(core_->webrtc, "ice-connection-state", &state, nullptr);
  return static_cast<IceConnectionState>(static_cast<int>(state));
}

void GstMediaSession::setIceServers(const std::vector<signalling::IceServer>& servers) {
  if (core_->closed()) return;
  const auto uris = gstIceServerUris(servers);
  if (!uris.stun.empty()) g_object_set(core_->webrtc, "stun-server", uris.stun.front().c_str(), nullptr);
  auto& added_turn = core_->added_turn_servers;
  for (const auto& turn : uris.turn) {
    if (std::find(added_turn.begin(), added_turn.end(), turn) != added_turn.end()) continue;
    gboolean added = FALSE;
    g_signal_emit_by_name(core_->webrtc, "add-turn-server", turn.c_str(), &added);
    if (added) added_turn.push_back(turn);
  }
}

void GstMediaSession::restartIce() {
  std::lock_guard guard(core_->state_mutex);
  core_->restart_on_next_offer = true;
}

void GstMediaSession::adaptOutputFormat(int, int, int fps) {
  // The output keeps the captured size (no scaling); only the frame rate paces.
  core_->adapted_fps = std::max(fps, 0);
}

void GstMediaSession::pushFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) {
  Core& core = *core_;
  if (!frame || core.appsrc == nullptr || core.closed()) return;
  if (!core.video_ready || (core.screen_track && !core.screen_track->isEnabled())) {
    ++core.frames_dropped;
    return;
  }
  // A frame may come a little early, so that a capture running exactly at the limit keeps
  // every frame.
  if (const int fps = core.pacedFrameRate(); fps > 0 && core.last_pushed_ns) {
    const std::int64_t interval = 1'000'000'000 / fps;
    const std::int64_t elapsed = timestamp_ns - *core.last_pushed_ns;
    if (elapsed >= 0 && elapsed < interval - interval / 8) {
      ++core.frames_dropped;
      return;
    }
  }
  core.last_pushed_ns = timestamp_ns;

  const int width = frame->width();
  const int height = frame->height();
  // The caps carry the paced rate as a fixed frame rate. With a variable rate (0/1) x264 holds
  // every frame back until the next one arrives, to learn its duration: a frame's worth of
  // latency, and a still screen would never show its last change.
  const int caps_fps = core.pacedFrameRate() > 0 ? core.pacedFrameRate() : kDefaultFrameRate;
  if (width != core.caps_width || height != core.caps_height || caps_fps != core.caps_fps) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, caps_fps, 1,
                                        nullptr);
    gst_app_src_set_caps(GST_APP_SRC(core.appsrc), caps);
    gst_caps_unref(caps);
    core.caps_width = width;
    core.caps_height = height;
    core.caps_fps = caps_fps;
  }

  auto* holder = new platform::PixelBufferRef(frame);
  auto* data = const_cast<std::uint8_t*>(frame->yPlane());
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, frame->byteCount(), 0,
                                                  frame->byteCount(), holder, [](gpointer p) {
                                                    delete static_cast<platform::PixelBufferRef*>(p);
                                                  });
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, static_cast<gsize>(frame->yStride()) * static_cast<gsize>(height)};
  gint strides[GST_VIDEO_MAX_PLANES] = {frame->yStride(), frame->uvStride()};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, width, height, 2, offsets,
                                 strides);
  if (GstClock* clock = gst_element_get_clock(core.pipeline)) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(core.pipeline);
    GST_BUFFER_PTS(buffer) = now > base ? now - base : 0;
    gst_object_unref(clock);
  }
  if (gst_app_src_push_buffer(GST_APP_SRC(core.appsrc), buffer) == GST_FLOW_OK) {
    ++core.frames_pushed;
  } else {
    ++core.frames_dropped;
  }
}

void GstMediaSession::setEncodingParameters(const EncodingParameters& parameters) {
  core_->encoding = parameters;
  core_->applyEncoderBitrate();
}

bool GstMediaSession::setBitrateBounds(std::int64_t, std::int64_t, std::int64_t max_bps) {
  core_->bounds_max_bps = max_bps;
  core_->applyEncoderBitrate();
  return true;
}

void GstMediaSession::readStatistics(std::function<void(StatisticsReport)> completion) {
  if (core_->closed()) return;
  GstPromise* promise = newPromise(core_, [completion = std::move(completion)](Core& core, const GstStructure* reply, const MediaSessionObserver&) {
    StatisticsReport report = statsReportFromGst(reply);
    guint kbps = 0;
    if (core.encoder != nullptr) g_object_get(core.encoder, "bitrate", &kbps, nullptr);
    for (auto& [id, entry] : report) {
      const auto kind = entry.values.find("kind");
      if (kind == entry.values.end() || kind->second != StatisticsValue(std::string("video"))) continue;
      if (entry.type == "outbound-rtp" && core.is_host) {
        core.coder_frames.addTo(entry, "framesEncoded", "totalEncodeTime");
        if (kbps > 0) entry.values["targetBitrate"] = static_cast<double>(kbps) * 1000.0;
      } else if (entry.type == "inbound-rtp" && !core.is_host) {
        core.coder_frames.addTo(entry, "framesDecoded", "totalDecodeTime");
      }
    }
    completion(std::move(report));
  });
  g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, promise);
}

unsigned GstMediaSession::encoderBitrateKbps() const {
  if (core_->encoder == nullptr || core_->closed()) return 0;
  guint kbps = 0;
  g_object_get(core_->encoder, "bitrate", &kbps, nullptr);
  return kbps;
}

int GstMediaSession::pacedFrameRate() const { return core_->pacedFrameRate(); }
std::uint64_t GstMediaSession::framesPushed() const { return core_->frames_pushed; }
std::uint64_t GstMediaSession::framesDropped() const { return core_->frames_dropped; }

std::optional<int> GstMediaSession::sendingPayloadType() const {
  std::lock_guard guard(core_->state_mutex);
  return core_->chosen_payload_type;
}

}  // namespace kv::peer
