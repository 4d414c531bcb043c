/*
 * Converts session descriptions between webrtcbin's form and the program's, and routes webrtcbin's
 * promise replies to handlers on the session core. newPromise stores the handler and a weak
 * pointer to the core in a context that GStreamer frees through its destroy notify, and records
 * the promise as pending on the core. When the promise changes, onPromiseChanged removes it from
 * that list and passes its reply, or nullptr, to the handler inside the core's report. If the core
 * is already gone, the handler is skipped.
 */
#include "transport/peer/media/gst_promise.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <utility>

#include "platform/thread_handoff.h"

namespace kv::peer {
namespace {

std::optional<std::string> sdpText(const GstWebRTCSessionDescription* description) {
  if (description == nullptr || description->sdp == nullptr) return std::nullopt;
  // The text is a fresh allocation, so it is copied into the string and then released with g_free.
  gchar* text = gst_sdp_message_as_text(description->sdp);
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  g_free(text);
  return result;
}

struct PromiseContext {
  std::weak_ptr<GstMediaSession::Core> core;
  PromiseReply on_reply;
};

void onPromiseChanged(GstPromise* promise, gpointer data) {
  auto* context = static_cast<PromiseContext*>(data);
  // Pairs with the handOver in newPromise, because the change function may run on another thread.
  platform::takeOver(context);
  if (const auto core = context->core.lock()) {
    {
      platform::MutexLock guard(core->promise_mutex);
      auto& pending = core->pending_promises;
      // Removed before the handler runs, so stopPipeline's interrupt sweep no longer finds a
      // promise that has already been answered.
      pending.erase(std::remove(pending.begin(), pending.end(), promise), pending.end());
    }
    // An interrupted or expired promise gives the handler nullptr rather than a structure.
    const GstStructure* reply =
        gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    core->report([&](const MediaSessionObserver& observer) { context->on_reply(*core, reply, observer); });
  }
  // Runs even when the core is gone, dropping the reference the promise was created with.
  gst_promise_unref(promise);
}

void freePromiseContext(gpointer data) { delete static_cast<PromiseContext*>(data); }

}  // namespace

std::string errorText(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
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

GstPromise* newPromise(const std::shared_ptr<GstMediaSession::Core>& core, PromiseReply on_reply) {
  auto* context = new PromiseContext{core, std::move(on_reply)};
  platform::handOver(context);
  GstPromise* promise = gst_promise_new_with_change_func(onPromiseChanged, context, freePromiseContext);
  // Taken under promise_mutex, the same lock stopPipeline uses when it empties the list.
  platform::MutexLock guard(core->promise_mutex);
  core->pending_promises.push_back(promise);
  return promise;
}

std::optional<std::string> replyError(const GstStructure* reply, bool reply_required) {
  if (reply == nullptr) {
    if (reply_required) return std::string("the media connection did not answer");
    return std::nullopt;
  }
  // A reply with no "error" field counts as acceptance.
  if (!gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = errorText(error, "description refused");
  if (error != nullptr) g_error_free(error);
  return text;
}

GstWebRTCSessionDescription* parseDescription(const SessionDescription& description) {
  GstSDPMessage* message = nullptr;
  // On success, ownership of the message passes to the new description; on failure, any partial
  // message is freed here.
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
  // The property hands back a copy, so it is freed whether or not it converted.
  if (description != nullptr) gst_webrtc_session_description_free(description);
  return result;
}

}  // namespace kv::peer
