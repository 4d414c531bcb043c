#define GST_USE_UNSTABLE_API
#include "transport/peer/media/media_session_gst.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/log.h"
#include "platform/worker_queue.h"
#include "transport/peer/media/gst_data_channel.h"
#include "transport/peer/media/gst_pipeline.h"
#include "transport/peer/media/gst_promise.h"
#include "transport/peer/media/gst_session_core.h"
#include "transport/peer/media/gst_stats_report.h"
#include "transport/peer/media/ice_server_uris.h"
#include "transport/peer/media/sdp_text.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using Core = GstMediaSession::Core;

// Asks webrtcbin for an offer or an answer. An offer after restartIce() restarts the ICE stream
// first; either carries the credentials of the latest restart.
void createDescription(const std::shared_ptr<Core>& core, bool offer, MediaSession::DescriptionCompletion completion) {
  if (core->closed()) return;
  const char* field = offer ? "offer" : "answer";
  GstPromise* promise = newPromise(core, [completion = std::move(completion), offer, field](
                                             Core& session, const GstStructure* reply, const MediaSessionObserver&) {
    auto error = replyError(reply, true);
    GstWebRTCSessionDescription* made = nullptr;
    if (!error) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
    auto description = sessionDescription(made);
    if (made != nullptr) gst_webrtc_session_description_free(made);
    if (description) {
      bool restart = false;
      if (offer) {
        platform::MutexLock guard(session.state_mutex);
        restart = std::exchange(session.restart_on_next_offer, false);
      }
      if (restart) {
        if (auto credentials = session.restartIceStream()) {
          platform::MutexLock guard(session.state_mutex);
          session.restarted_credentials = std::move(credentials);
        }
      }
      if (const auto credentials = session.restartedCredentials()) {
        description->sdp = replaceIceCredentials(description->sdp, *credentials);
      }
      // webrtcbin pairs a retransmission format with the first video format only; a browser
      // choosing the other would have no repair but key frames.
      if (offer) description->sdp = addRetransmissionFormats(description->sdp);
      if (offer && session.options.playout_delay_extension) {
        description->sdp = addHeaderExtension(description->sdp, kPlayoutDelayExtensionUri);
      }
      // The receiver's feedback on every packet drives the sender's bandwidth estimate: the
      // answer takes the offer's extension (webrtcbin's own answer leaves it out).
      if (!offer) {
        if (const auto remote = readDescription(session.webrtc, "remote-description")) {
          if (const auto id = headerExtensionId(remote->sdp, kTransportWideCcExtensionUri)) {
            description->sdp = addHeaderExtension(description->sdp, kTransportWideCcExtensionUri, id);
          }
        }
      }
      if (offer && session.is_host) {
        description->sdp = addHeaderExtension(description->sdp, kTransportWideCcExtensionUri);
      }
    } else if (!error) {
      error = std::string("no ") + field + " was made";
    }
    completion(std::move(description), std::move(error));
  });
  g_signal_emit_by_name(core->webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
}

}  // namespace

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

GstMediaEngine::GstMediaEngine(GstMediaOptions options) : options_(std::move(options)) {
  // Frames and the coders' pictures are blocks of megabytes, made and freed at every session.
  // glibc would raise its mmap threshold past them after the first free and keep them in its
  // arenas from then on (resident memory grew by megabytes a session); pinned at 128 KiB they
  // are mapped and unmapped, and freed heap at an arena's top is given back above 128 KiB (what
  // is freed below it, when the session ends).
  static std::once_flag pinned;
  std::call_once(pinned, [] {
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1 || mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 1) {
      platform::logWarning("media", "the allocator's thresholds could not be set");
    }
  });
}

bool GstMediaEngine::isAvailable() { return !gstMediaMissing(); }

std::optional<std::string> GstMediaEngine::missing() { return gstMediaMissing(); }

std::shared_ptr<MediaSession> GstMediaEngine::createSession(const MediaConfiguration& configuration) {
  if (const auto missing = gstMediaMissing()) {
    platform::logError("media", "no media session: {}", *missing);
    return nullptr;
  }
  auto core = std::make_shared<Core>();
  core->is_host = configuration.is_host;
  core->options = options_;
  try {
    assemblePipeline(core, configuration, options_);
  } catch (const signalling::TransportError& e) {
    // The element at fault was logged where it failed.
    platform::logError("media", "no media session: the pipeline could not be built: {}", e.what());
    core->shutDown();
    return nullptr;
  }
  return std::make_shared<GstMediaSession>(std::move(core));
}

GstMediaSession::GstMediaSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

GstMediaSession::~GstMediaSession() { close(); }

namespace {

// Where closed sessions stop their pipelines, one after another. At exit it finishes what was
// handed to it before the process ends.
platform::SerialQueue& teardownQueue() {
  static platform::SerialQueue queue("media.teardown");
  return queue;
}

}  // namespace

// Stopping the pipeline waits for its threads and for the data channels' closes on the wire: it
// runs on the teardown queue, not on the caller's thread (the interface's, mostly). Once the gate
// is closed the session reports nothing and every method here leaves the pipeline alone.
void GstMediaSession::close() {
  if (!core_->closeGate()) return;
  teardownQueue().post([core = core_] { core->stopPipeline(); });
}

void GstMediaSession::waitForClosedSessions() {
  if (!teardownQueue().sync([] {})) platform::logWarning("media", "closed sessions waited for from their own teardown");
}

void GstMediaSession::setObserver(MediaSessionObserver observer) {
  platform::MutexLock guard(core_->gate_mutex);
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
    platform::MutexLock guard(core_->state_mutex);
    core_->channels.push_back(shared);
  }
  return std::make_shared<GstDataChannel>(shared);
}

void GstMediaSession::createOffer(DescriptionCompletion completion) { createDescription(core_, true, std::move(completion)); }

void GstMediaSession::createAnswer(DescriptionCompletion completion) {
  createDescription(core_, false, std::move(completion));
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
    platform::MutexLock guard(core_->state_mutex);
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
        platform::MutexLock guard(core_->state_mutex);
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

SignallingState GstMediaSession::signalingState() const {
  if (core_->closed()) return SignallingState::closed;
  GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
  g_object_get(core_->webrtc, "signaling-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignallingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignallingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignallingState::have_local_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignallingState::have_remote_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignallingState::have_local_pranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignallingState::have_remote_pranswer;
  }
  return SignallingState::stable;
}

IceConnectionState GstMediaSession::iceConnectionState() const {
  if (core_->closed()) return IceConnectionState::closed;
  return core_->iceState();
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
  platform::MutexLock guard(core_->state_mutex);
  core_->restart_on_next_offer = true;
}

void GstMediaSession::adaptOutputFormat(int, int, int fps) {
  // The output keeps the captured size (no scaling); only the frame rate paces.
  if (core_->closed()) return;
  core_->adapted_fps = std::max(fps, 0);
  core_->applyEncoderBitrate();
}

void GstMediaSession::pushFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) {
  Core& core = *core_;
  if (!frame || core.appsrc == nullptr || core.closed()) return;
  if (!core.video_ready || (core.screen_track && !core.screen_track->isEnabled())) {
    ++core.frames_dropped;
    return;
  }
  {
    // The same picture again: the screen went still. Encoding it now would double the encodes
    // of a screen that changes less often than the frame rate; it is encoded once more only if
    // the screen stays still (refineIfDue).
    platform::MutexLock guard(core.refine_mutex);
    if (frame == core.last_encoded) {
      if (!core.refine_due_us) core.refine_due_us = g_get_monotonic_time() + Core::kRefineAfterUs;
      ++core.frames_repeated;
      return;
    }
    if (core.early_frame.holds(frame)) return;  // already waiting for its turn
    core.refine_due_us.reset();
  }
  const int width = frame->width();
  const int height = frame->height();
  // The caps carry the paced rate as a fixed frame rate. With a variable rate (0/1) x264 holds
  // every frame back until the next one arrives, to learn its duration: a frame's worth of
  // latency, and a still screen would never show its last change.
  const int caps_fps = core.profileFrameRate() > 0 ? core.profileFrameRate() : Core::kDefaultFrameRate;
  if (width != core.caps_width || height != core.caps_height || caps_fps != core.caps_fps) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, caps_fps, 1,
                                        nullptr);
    gst_app_src_set_caps(GST_APP_SRC(core.appsrc), caps);
    gst_caps_unref(caps);
    core.caps_width = width;
    core.caps_height = height;
    core.caps_fps = caps_fps;
    core.followEstimate(true);  // the frame rate the estimate affords depends on the size
  }

  // A frame may come a little early, so that a capture running exactly at the limit keeps
  // every frame. One that comes earlier waits for its turn (the newest such frame).
  {
    platform::MutexLock guard(core.refine_mutex);
    if (const int fps = core.pacedFrameRate(); fps > 0 && core.last_pushed_ns) {
      const std::int64_t interval = 1'000'000'000 / fps;
      const std::int64_t turn = *core.last_pushed_ns + interval - interval / 8;
      if (timestamp_ns >= *core.last_pushed_ns && timestamp_ns < turn) {
        const auto put = core.early_frame.put(frame);
        if (put.replaced) ++core.frames_dropped;
        core.early_frame_turn_ns = turn;
        if (put.take) scheduleEarlyTurn(core, core_, static_cast<GstClockTime>(turn - timestamp_ns));
        return;
      }
    }
    if (core.early_frame.discard()) ++core.frames_dropped;
    core.last_pushed_ns = timestamp_ns;
  }
  core.encode(frame);
}

void GstMediaSession::setEncodingParameters(const EncodingParameters& parameters) {
  if (core_->closed()) return;
  core_->encoding = parameters;
  core_->applyEncoderBitrate();
}

bool GstMediaSession::setBitrateBounds(std::int64_t min_bps, std::int64_t current_bps, std::int64_t max_bps) {
  if (core_->closed()) return true;  // nothing to take any more
  core_->bounds_max_bps = max_bps;
  if (core_->is_host) {
    platform::MutexLock guard(core_->rate_mutex);
    core_->estimator.setBounds(min_bps, current_bps, max_bps);
  }
  core_->applyEncoderBitrate();
  return true;
}

void GstMediaSession::readStatistics(std::function<void(StatisticsReport)> completion) {
  if (core_->closed()) return;
  GstPromise* promise = newPromise(core_, [completion = std::move(completion)](Core& core, const GstStructure* reply, const MediaSessionObserver&) {
    StatisticsReport report = statsReportFromGst(reply);
    guint kbps = 0;
    if (core.encoder != nullptr) g_object_get(core.encoder, "bitrate", &kbps, nullptr);
    const auto available = core.is_host ? core.availableOutgoingBitrate() : std::nullopt;
    for (auto& [id, entry] : report) {
      if (entry.type == "candidate-pair" && available) {
        entry.values["availableOutgoingBitrate"] = static_cast<double>(*available);
      }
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
  if (core_->closed() || core_->encoder == nullptr) return 0;
  guint kbps = 0;
  g_object_get(core_->encoder, "bitrate", &kbps, nullptr);
  return kbps;
}

int GstMediaSession::pacedFrameRate() const { return core_->pacedFrameRate(); }
std::uint64_t GstMediaSession::framesPushed() const { return core_->frames_pushed; }
std::uint64_t GstMediaSession::framesDropped() const { return core_->frames_dropped; }
std::uint64_t GstMediaSession::framesRepeated() const { return core_->frames_repeated; }
std::uint64_t GstMediaSession::keyFramesEncoded() const { return core_->key_frames_encoded; }

void GstMediaSession::requestKeyFrame() {
  if (core_->closed()) return;
  GstPad* input = nullptr;
  {
    platform::MutexLock guard(core_->state_mutex);
    if (core_->video_input != nullptr) input = GST_PAD(gst_object_ref(core_->video_input));
  }
  if (input == nullptr) return;
  // Up from the decoding's first pad: the RTP session turns it into the request on the wire.
  gst_pad_push_event(input, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(input);
}

std::uint64_t GstMediaSession::transportFeedbackReports() const { return core_->feedback_reports; }

std::optional<std::int64_t> GstMediaSession::bandwidthEstimate() const { return core_->availableOutgoingBitrate(); }

std::optional<int> GstMediaSession::sendingPayloadType() const {
  platform::MutexLock guard(core_->state_mutex);
  return core_->chosen_payload_type;
}

}  // namespace kv::peer
