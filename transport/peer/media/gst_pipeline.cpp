#define GST_USE_UNSTABLE_API
#include "transport/peer/media/gst_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <string_view>

#include "platform/log.h"
#include "platform/thread_handoff.h"
#include "transport/peer/media/gst_promise.h"
#include "transport/peer/media/h264_codecs.h"
#include "transport/peer/media/ice_server_uris.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using Core = GstMediaSession::Core;

constexpr int kFirstPayloadType = 96;
constexpr double kRtcpBytesPerSecond = 64'000;

// The elements the sessions need beyond GStreamer's core, with the Debian package of each.
struct RequiredElement {
  const char* factory;
  const char* package;
};
constexpr RequiredElement kRequiredElements[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad"},     {"appsrc", "gstreamer1.0-plugins-base"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},      {"h264parse", "gstreamer1.0-plugins-bad"},
    {"rtph264pay", "gstreamer1.0-plugins-good"},   {"rtph264depay", "gstreamer1.0-plugins-good"},
    {"avdec_h264", "gstreamer1.0-libav"},          {"videoconvert", "gstreamer1.0-plugins-base"},
    {"appsink", "gstreamer1.0-plugins-base"},      {"nicesrc", "gstreamer1.0-nice"},
    {"nicesink", "gstreamer1.0-nice"},             {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},
    {"sctpenc", "gstreamer1.0-plugins-bad"},
};

std::string missingElementText(std::string_view factory) {
  for (const auto& required : kRequiredElements) {
    if (factory == required.factory) {
      return fmt::format("missing GStreamer element '{}' (package {})", factory, required.package);
    }
  }
  return fmt::format("missing GStreamer element '{}'", factory);
}

platform::LogLevel logLevelOf(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return platform::LogLevel::Error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return platform::LogLevel::Warning;
    case GST_LEVEL_INFO: return platform::LogLevel::Info;
    default: return platform::LogLevel::Debug;
  }
}

// GStreamer's own messages (those its GST_DEBUG thresholds let through) in the one log, under
// "gst.<category>".
void writeGstLog(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                 GstDebugMessage* message, gpointer) {
  const platform::LogLevel log_level = logLevelOf(level);
  if (!platform::logEnabled(log_level)) return;
  const char* text = gst_debug_message_get(message);
  platform::logMessage(log_level, fmt::format("gst.{}", gst_debug_category_get_name(category)),
                       text != nullptr ? text : "");
}

// Why media cannot work on this machine, found once and logged: GStreamer's own reason when it
// does not start, else the first required element that is not installed.
const std::optional<std::string>& unavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      std::string text = "GStreamer did not start: " + errorText(error, "no reason given");
      if (error != nullptr) g_error_free(error);
      platform::logError("media", "{}", text);
      return text;
    }
    // Called past GStreamer's macros of the same names, whose comparison of a function with a data
    // pointer clang warns about; null names the default log function, as those macros pass it.
    (gst_debug_remove_log_function)(nullptr);
    (gst_debug_add_log_function)(writeGstLog, nullptr, nullptr);
    // The DTLS elements hand their handshake's timeouts to GLib's shared thread pool, which keeps
    // an idle thread for 15 s: each session's would outlive it by that long. An unused shared
    // thread ends at once instead, half a second after its last task.
    g_thread_pool_set_max_unused_threads(0);
    for (const auto& required : kRequiredElements) {
      GstElementFactory* found = gst_element_factory_find(required.factory);
      if (found == nullptr) {
        std::string text = missingElementText(required.factory);
        platform::logError("media", "{}", text);
        return text;
      }
      gst_object_unref(found);
    }
    return std::nullopt;
  }();
  return reason;
}

// A new element of the factory, already in the bin (which then owns it).
GstElement* addElement(GstElement* bin, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) {
    platform::logError("media", "{}", missingElementText(factory));
    throw signalling::TransportError::unavailable();
  }
  if (!gst_bin_add(GST_BIN(bin), element)) {
    platform::logError("media", "element '{}' could not join the pipeline", factory);
    throw signalling::TransportError::unavailable();
  }
  return element;
}

struct WeakCore {
  std::weak_ptr<Core> core;
};

// GStreamer frees callback data on whichever thread drops the last reference.
void freeWeakCoreNotify(gpointer data) {
  platform::takeOver(data);
  delete static_cast<WeakCore*>(data);
}
void freeWeakCore(gpointer data, GClosure*) { freeWeakCoreNotify(data); }

// The callback data of a signal, probe or sink that GStreamer calls on its own threads.
WeakCore* weakCore(const std::shared_ptr<Core>& core) {
  auto* weak = new WeakCore{core};
  platform::handOver(weak);
  return weak;
}

std::shared_ptr<Core> coreOf(gpointer data) {
  platform::takeOver(data);
  return static_cast<WeakCore*>(data)->core.lock();
}

void connectSignal(const std::shared_ptr<Core>& core, gpointer object, const char* signal, GCallback callback) {
  const gulong id =
      g_signal_connect_data(object, signal, callback, weakCore(core), freeWeakCore, GConnectFlags(0));
  platform::MutexLock guard(core->handlers_mutex);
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
    platform::MutexLock guard(core->state_mutex);
    if (core->local_sdp) candidate.sdp_mid = mediaSectionMid(*core->local_sdp, candidate.sdp_mline_index);
    core->local_candidates.push_back(candidate);
  }
  core->report([&](const MediaSessionObserver& observer) {
    if (observer.on_ice_candidate) observer.on_ice_candidate(candidate);
  });
}

// The DTLS transport (close_notify from the other end, or a failure) or the SCTP association
// (aborted by the other end) closed.
void onTransportState(GObject* transport, GParamSpec*, gpointer data) {
  const auto core = coreOf(data);
  if (!core) return;
  guint state = 0;
  g_object_get(transport, "state", &state, nullptr);
  bool closed = false;
  if (GST_IS_WEBRTC_DTLS_TRANSPORT(transport)) {
    closed = state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED;
  } else {
    closed = state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
  }
  if (closed) core->report([&](const MediaSessionObserver&) { core->connectionClosed(); });
}

void tuneTransport(const std::shared_ptr<Core>& core) {
  core->tuneTransport([&core](GObject* transport) {
    connectSignal(core, transport, "notify::state", G_CALLBACK(onTransportState));
  });
}

void onIceConnectionState(GstElement*, GParamSpec*, gpointer data) {
  const auto core = coreOf(data);
  if (!core) return;
  core->report([&](const MediaSessionObserver& observer) {
    const IceConnectionState state = core->webrtcIceState();
    if (isIceUp(state)) {
      tuneTransport(core);
      // A path (re)connected: its silence counts from now.
      core->liveness.reconnected(g_get_monotonic_time());
    }
    if (observer.on_ice_connection_state) observer.on_ice_connection_state(state);
  });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const auto core = coreOf(data);
  if (!core || channel == nullptr) return;
  auto shared = GstDataChannel::wrap(channel);
  bool reported = false;
  core->report([&](const MediaSessionObserver& observer) {
    {
      platform::MutexLock guard(core->state_mutex);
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

GstPadProbeReturn onEncoderOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const auto core = coreOf(data);
  if (core && buffer != nullptr) {
    core->coder_frames.left(core->caps_width, core->caps_height);
    const bool key_frame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const auto bits = static_cast<std::int64_t>(gst_buffer_get_size(buffer)) * 8;
    if (key_frame) {
      {
        platform::MutexLock guard(core->rate_mutex);
        core->key_frame_burst.keyFrameEncoded(g_get_monotonic_time());
      }
      ++core->key_frames_encoded;
      core->loss_beyond_repair.keyFrameEncoded(bits, g_get_monotonic_time());
    }
    core->encoded_sizes.add(bits, key_frame);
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
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, onCoderInput, weakCore(core), freeWeakCoreNotify);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_output, weakCore(core), freeWeakCoreNotify);
  gst_object_unref(sink);
  gst_object_unref(src);
}

// Host: every RTP packet, on its way from the payloader's queue to webrtcbin: paced, and
// carrying a request for no playout delay when the answer took that extension.
GstPadProbeReturn onOutgoingPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const auto core = coreOf(data);
  if (!core) return GST_PAD_PROBE_OK;
  if (const int id = core->playout_delay_id; id > 0) {
    buffer = gst_buffer_make_writable(buffer);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
      const guint8 no_delay[3] = {0, 0, 0};  // 12-bit minimum and maximum, in 10 ms units
      gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(id), no_delay, sizeof no_delay);
      gst_rtp_buffer_unmap(&rtp);
    }
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  core->pacer.wait(gst_buffer_get_size(buffer));
  {
    platform::MutexLock guard(core->rate_mutex);
    core->estimator.packetSent();
  }
  return GST_PAD_PROBE_OK;
}

// Host: the RTP session's reading of a transport-wide feedback report, on its way upstream:
// every packet it covers, with its send time and (unless lost) its arrival time.
GstPadProbeReturn onFeedbackEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* structure = gst_event_get_structure(event);
  if (structure == nullptr || !gst_structure_has_name(structure, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  const auto core = coreOf(data);
  if (!core) return GST_PAD_PROBE_OK;
  const GValue* list = gst_structure_get_value(structure, "packets");
  // GStreamer hands the packets over as a GValueArray, which GLib marks deprecated.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (list == nullptr || !G_VALUE_HOLDS(list, g_value_array_get_type())) return GST_PAD_PROBE_OK;
  const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
  std::vector<PacketFeedback> packets;
  std::int64_t lost_bytes = 0;
  std::int64_t lost_since_key_frame_bytes = 0;  // sent since the last key frame asked for on loss
  const std::optional<std::int64_t> key_frame_asked_us = core->loss_beyond_repair.askedAt();
  for (guint i = 0; array != nullptr && i < array->n_values; ++i) {
    const GValue* value = g_value_array_get_nth(const_cast<GValueArray*>(array), i);
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* packet = gst_value_get_structure(value);
    guint64 sent = GST_CLOCK_TIME_NONE;
    guint64 arrived = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(packet, "local-ts", &sent) || !GST_CLOCK_TIME_IS_VALID(sent)) continue;
    gst_structure_get_uint64(packet, "remote-ts", &arrived);
    gst_structure_get_uint(packet, "size", &size);
    gst_structure_get_boolean(packet, "lost", &lost);
    PacketFeedback feedback{static_cast<std::int64_t>(sent / 1000), std::nullopt, static_cast<std::int64_t>(size)};
    if (!lost && GST_CLOCK_TIME_IS_VALID(arrived)) {
      feedback.arrival_us = static_cast<std::int64_t>(arrived / 1000);
    } else {
      lost_bytes += size;
      if (key_frame_asked_us && feedback.send_us >= *key_frame_asked_us) lost_since_key_frame_bytes += size;
    }
    packets.push_back(feedback);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  ++core->feedback_reports;
  std::int64_t estimate = 0;
  {
    platform::MutexLock guard(core->rate_mutex);
    core->estimator.onTransportFeedback(packets);
    estimate = core->estimator.estimate();
  }
  const std::int64_t now = g_get_monotonic_time();
  const bool replace = core->loss_beyond_repair.lost(lost_bytes, estimate, now, lost_since_key_frame_bytes);
  // The encoder and the pacer take the new rates first, so the key frame below is made at the
  // estimate and leaves at it.
  core->followEstimate();
  if (replace) {
    // It goes even right after one the receiver asked for: that one left at the old pace. The
    // receiver's requests for this loss wait behind it.
    core->key_frame_requests.admit(now);
    platform::logDebug("media",
                       "more packets lost than repairs can make up for: a key frame of a picture taken anew goes, "
                       "at {} kbit/s",
                       estimate / 1000);
    core->report([&](const MediaSessionObserver& observer) { core->encodeKeyFrame(observer); });
  }
  return GST_PAD_PROBE_OK;
}

// Host: the packets the retransmission sender lets out, new ones and repairs: the repairs (any
// other payload type than the video's) within their budget, and none while a key frame replaces
// them (the receiver drops what came before it; the key frame needs the room).
GstPadProbeReturn onRetransmitterOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const auto core = coreOf(data);
  if (!core) return GST_PAD_PROBE_OK;
  std::optional<int> video;
  {
    platform::MutexLock guard(core->state_mutex);
    video = core->chosen_payload_type;
  }
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!video || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const int payload_type = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (payload_type == *video) return GST_PAD_PROBE_OK;
  const std::int64_t now = g_get_monotonic_time();
  if (core->loss_beyond_repair.replacing(now)) return GST_PAD_PROBE_DROP;
  return core->retransmissions.admit(gst_buffer_get_size(buffer), now) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Host: a receiver's key-frame request (PLI or FIR) on its way up to the encoder. One the limiter
// lets through is answered at once: the next picture pushed, which the source takes anew, is
// encoded as a key frame. The request itself goes no further (it would make a second one).
GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  const auto core = coreOf(data);
  if (!core) return GST_PAD_PROBE_OK;
  if (core->key_frame_requests.admit(g_get_monotonic_time())) {
    platform::logDebug("media", "the receiver asked for a key frame: a picture taken anew goes as one");
    core->report([&](const MediaSessionObserver& observer) { core->encodeKeyFrame(observer); });
  }
  return GST_PAD_PROBE_DROP;
}

// The middle 32 bits of the NTP time now, as receiver reports give the last sender report's.
std::uint32_t compactNtpNow() {
  constexpr std::uint64_t kNtpEpochOffsetSeconds = 2'208'988'800ull;
  const auto now_us = static_cast<std::uint64_t>(g_get_real_time());
  const std::uint64_t seconds = now_us / 1'000'000 + kNtpEpochOffsetSeconds;
  const std::uint64_t fraction = ((now_us % 1'000'000) << 32) / 1'000'000;
  return static_cast<std::uint32_t>(((seconds & 0xffff) << 16) | (fraction >> 16));
}

// Host: the loss and round-trip time of a receiver's report block about our stream.
void readReceiverReports(GstMediaSession::Core& core, GstBuffer* buffer) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
    if (gst_rtcp_packet_get_rb_count(&packet) == 0) continue;
    guint32 ssrc = 0, jitter = 0, lsr = 0, dlsr = 0;
    guint8 fraction = 0;
    gint32 lost = 0;
    guint32 highest = 0;
    gst_rtcp_packet_get_rb(&packet, 0, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
    std::optional<std::int64_t> round_trip_us;
    if (lsr != 0) {
      // In units of 1/65536 s.
      const std::uint32_t units = compactNtpNow() - lsr - dlsr;
      if (units < 0x80000000u) round_trip_us = static_cast<std::int64_t>(units) * 1'000'000 / 65536;
    }
    platform::MutexLock guard(core.rate_mutex);
    core.estimator.onReceiverReport(static_cast<double>(fraction) / 256.0, round_trip_us);
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

// A report (RTCP) of the other end arrived: the path is alive.
void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  if (const auto core = coreOf(data)) {
    core->liveness.heard(g_get_monotonic_time());
    if (core->is_host && buffer != nullptr) {
      readReceiverReports(*core, buffer);
      core->followEstimate();
    }
  }
}

gboolean onLivenessTick(GstClock*, GstClockTime, GstClockID, gpointer data) {
  if (const auto core = coreOf(data)) {
    core->report([&](const MediaSessionObserver& observer) {
      core->checkPath(observer);
      if (core->is_host) {
        core->refineIfDue();
        core->followEstimate();  // the estimate falls when feedback stops
      }
    });
  }
  return TRUE;
}

gboolean onEarlyTurn(GstClock*, GstClockTime, GstClockID, gpointer data) {
  if (const auto core = coreOf(data)) core->report([&](const MediaSessionObserver&) { core->encodeEarlyFrame(); });
  return TRUE;
}

// Elements webrtcbin makes as the session is negotiated.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const char* name = GST_OBJECT_NAME(factory);
  if (g_strcmp0(name, "rtprtxsend") == 0) {
    // The retransmission sender keeps the last 500 packets, a tenth of a second of a heavy
    // 1080p stream: too short for a receiver's second request. It keeps a second.
    g_object_set(element, "max-size-packets", 0u, "max-size-time", 1000u, nullptr);
    if (const auto core = coreOf(data); core && core->is_host) {
      GstPad* source = gst_element_get_static_pad(element, "src");
      if (source != nullptr) {
        gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, onRetransmitterOutput, weakCore(core),
                          freeWeakCoreNotify);
        gst_object_unref(source);
      }
    }
  } else if (g_strcmp0(name, "rtpsession") == 0) {
    // Both ends report at least once a second, so a silent path shows within seconds; the
    // reports that arrive keep the path alive.
    g_object_set(element, "rtcp-min-interval", static_cast<guint64>(GST_SECOND), nullptr);
    // The transport-wide feedback (a report a frame) counts against the reports' share of the
    // bandwidth, which would push the regular reports (and with them the round-trip time) tens
    // of seconds apart: a fixed share keeps them at the minimum interval.
    g_object_set(element, "rtcp-fraction", kRtcpBytesPerSecond, nullptr);
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    // A sender is taken at its first packet. On probation its first packet would wait for the
    // next one in sequence: the first picture of a still screen, when it fits one packet, would
    // never be shown. The packets are authenticated (SRTP) before they get here anyway.
    if (session != nullptr) g_object_set(session, "probation", 0u, nullptr);
    const auto core = coreOf(data);
    if (core && session != nullptr) {
      core->report([&](const MediaSessionObserver&) {
        connectSignal(core, session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp));
      });
    }
    if (session != nullptr) g_object_unref(session);
  }
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  if (const auto core = coreOf(data)) {
    // A picture came over the path as surely as a report: a path cut before the host's first
    // report arrived is noticed all the same.
    core->liveness.heard(g_get_monotonic_time());
    std::shared_ptr<GstVideoTrack> track;
    {
      platform::MutexLock guard(core->state_mutex);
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
    platform::MutexLock guard(core->state_mutex);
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
  tuneTransport(core);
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
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, weakCore(core), freeWeakCoreNotify);

  gst_bin_add_many(GST_BIN(bin), depay, parse, decoder, convert, sink, nullptr);
  gst_element_link_many(depay, parse, decoder, convert, sink, nullptr);
  probeCoder(core, decoder, onDecoderOutput);
  for (GstElement* element : {sink, convert, decoder, parse, depay}) gst_element_sync_state_with_parent(element);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, depay_sink);
  {
    platform::MutexLock guard(core->state_mutex);
    core->video_input = depay_sink;  // takes the reference
  }
  if (linked == GST_PAD_LINK_OK && observer.on_remote_video_track) observer.on_remote_video_track(track);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  const auto core = coreOf(data);
  if (!core || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  core->report([&](const MediaSessionObserver& observer) { decodeVideoPad(core, pad, observer); });
}

// The streaming threads of the sessions' pipelines, each a thread of its own that stopping its
// task joins. GStreamer's own pool hands a stopped task's thread back to GLib's shared pool,
// which lets it idle and end on its own seconds later: at the process's end such a thread could
// still be ending (and freeing its TLS library state) while the process's exit frees that
// library. A pipeline brought to NULL has no streaming thread left.
struct JoinedTaskPool {
  GstTaskPool parent;
};
struct JoinedTaskPoolClass {
  GstTaskPoolClass parent_class;
};

G_DEFINE_TYPE(JoinedTaskPool, joined_task_pool, GST_TYPE_TASK_POOL)

void joinedPoolPrepare(GstTaskPool*, GError**) {}

void joinedPoolCleanup(GstTaskPool*) {}

gpointer joinedPoolPush(GstTaskPool*, GstTaskPoolFunction function, gpointer data, GError** error) {
  // The task names its thread itself once it runs.
  return g_thread_try_new("gst-task", reinterpret_cast<GThreadFunc>(reinterpret_cast<void*>(function)), data, error);
}

void joinedPoolJoin(GstTaskPool*, gpointer id) { g_thread_join(static_cast<GThread*>(id)); }

void joinedPoolDispose(GstTaskPool*, gpointer id) { g_thread_unref(static_cast<GThread*>(id)); }

void joined_task_pool_class_init(JoinedTaskPoolClass* type) {
  GstTaskPoolClass* pool = GST_TASK_POOL_CLASS(type);
  pool->prepare = joinedPoolPrepare;
  pool->cleanup = joinedPoolCleanup;
  pool->push = joinedPoolPush;
  pool->join = joinedPoolJoin;
  pool->dispose_handle = joinedPoolDispose;
}

void joined_task_pool_init(JoinedTaskPool*) {}

// One for the process: it holds no thread of its own.
GstTaskPool* joinedTaskPool() {
  static GstTaskPool* const pool = [] {
    auto* made = GST_TASK_POOL(gst_object_ref_sink(g_object_new(joined_task_pool_get_type(), nullptr)));
    GST_OBJECT_FLAG_SET(made, GST_OBJECT_FLAG_MAY_BE_LEAKED);
    return made;
  }();
  return pool;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    // Posted by a pad that made its task, before the task starts: its thread comes from the
    // joined pool.
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    const GValue* object = gst_message_get_stream_status_object(message);
    if (type == GST_STREAM_STATUS_TYPE_CREATE && object != nullptr && G_VALUE_HOLDS(object, GST_TYPE_TASK)) {
      gst_task_set_pool(GST_TASK(g_value_get_object(object)), joinedTaskPool());
    }
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    if (const auto core = coreOf(data)) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      platform::logWarning("media", "pipeline error from {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                           errorText(error, "unknown"), debug != nullptr ? debug : "");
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

}  // namespace

std::optional<std::string> gstMediaMissing() { return unavailableReason(); }

void scheduleEarlyTurn(Core& core, const std::shared_ptr<Core>& owner, GstClockTime delay) {
  if (core.early_turn != nullptr) return;
  GstClock* clock = gst_system_clock_obtain();
  core.early_turn = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + delay);
  gst_clock_id_wait_async(core.early_turn, onEarlyTurn, weakCore(owner), freeWeakCoreNotify);
  gst_object_unref(clock);
}

void assemblePipeline(const std::shared_ptr<Core>& core, const MediaConfiguration& configuration,
                      const GstMediaOptions& options) {
  core->pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(core->pipeline);
  core->webrtc = addElement(core->pipeline, "webrtcbin");
  // Before anything makes webrtcbin build its RTP session.
  connectSignal(core, core->pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded));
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
    // The packets of a frame leave paced, on a thread of their own, so the encoder goes on with
    // the next frame meanwhile. The identity element hands them on one by one (the payloader
    // sends each fragmented unit as one list).
    GstElement* send_queue = addElement(core->pipeline, "queue");
    GstElement* pace = addElement(core->pipeline, "identity");
    g_object_set(send_queue, "max-size-buffers", 0u, "max-size-time", static_cast<guint64>(0), "max-size-bytes",
                 8u * 1024u * 1024u, nullptr);
    g_object_set(pace, "silent", TRUE, "signal-handoffs", FALSE, nullptr);
    g_object_set(core->appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-buffers",
                 static_cast<guint64>(3), "block", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(core->appsrc), "leaky-type", "downstream");
    g_object_set(core->payloader, "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(kFirstPayloadType),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(core->payloader), "aggregate-mode", "zero-latency");
    if (!gst_element_link_many(core->appsrc, core->encoder, parse, core->payloader, send_queue, pace, nullptr)) {
      throw signalling::TransportError::unavailable();
    }
    GstPad* sink = gst_element_request_pad_simple(core->webrtc, "sink_%u");
    if (sink == nullptr) throw signalling::TransportError::unavailable();
    GstPad* source = gst_element_get_static_pad(pace, "src");
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, onOutgoingPacket, weakCore(core), freeWeakCoreNotify);
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onFeedbackEvent, weakCore(core),
                      freeWeakCoreNotify);
    {
      GstPad* payloaded = gst_element_get_static_pad(core->payloader, "src");
      gst_pad_add_probe(payloaded, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, weakCore(core),
                        freeWeakCoreNotify);
      gst_object_unref(payloaded);
    }
    const GstPadLinkReturn linked = gst_pad_link(source, sink);
    gst_object_unref(source);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (linked == GST_PAD_LINK_OK) g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (transceiver == nullptr) throw signalling::TransportError::unavailable();
    {
      platform::MutexLock guard(core->state_mutex);
      core->transceiver = transceiver;
    }
    GstCaps* preferences = gst_caps_from_string(codecPreferenceCaps(codecs, kFirstPayloadType).c_str());
    g_object_set(transceiver, "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
    gst_util_set_object_arg(G_OBJECT(transceiver), "direction", "sendonly");
    // Losses are repaired by retransmission first (RFC 4588, on its own payload type); a key
    // frame is the dearer repair the receiver asks for only when that does not suffice.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack") != nullptr) {
      g_object_set(transceiver, "do-nack", TRUE, nullptr);
    }
    probeCoder(core, core->encoder, onEncoderOutput);
    core->applyEncoderBitrate();
  } else {
    connectSignal(core, core->webrtc, "pad-added", G_CALLBACK(onPadAdded));
  }

  connectSignal(core, core->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate));
  connectSignal(core, core->webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState));
  connectSignal(core, core->webrtc, "on-data-channel", G_CALLBACK(onDataChannel));

  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, weakCore(core), freeWeakCoreNotify);
  gst_object_unref(bus);

  GstClock* clock = gst_system_clock_obtain();
  core->liveness_check = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + GST_SECOND / 4, GST_SECOND / 4);
  gst_clock_id_wait_async(core->liveness_check, onLivenessTick, weakCore(core), freeWeakCoreNotify);
  gst_object_unref(clock);

  // Playing before anything is negotiated: webrtcbin makes data channels only once running.
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw signalling::TransportError::unavailable();
  }
}

}  // namespace kv::peer
