#pragma once

// What webrtcbin answers through promises, and the session descriptions it takes and gives.
//
// Every promise handed to webrtcbin is made by newPromise: it is remembered as pending on the
// session core until its reply (or the interruption at shutDown) arrives, and its reply handler
// runs inside the core's gate, so it never races the session's close.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/peer/media/gst_session_core.h"
#include "transport/peer/media_session.h"

namespace kv::peer {

using PromiseReply = std::function<void(GstMediaSession::Core&, const GstStructure* reply, const MediaSessionObserver&)>;

// A promise whose reply (nothing when it was interrupted or answered without one) goes to
// `on_reply` inside the gate; its change function drops its last reference.
GstPromise* newPromise(const std::shared_ptr<GstMediaSession::Core>& core, PromiseReply on_reply);

// The error a reply carries; with `reply_required`, a missing reply is one too.
std::optional<std::string> replyError(const GstStructure* reply, bool reply_required);

// The text of a GLib error, or `fallback`.
std::string errorText(const GError* error, const char* fallback);

// A description of webrtcbin's as ours; nothing for one without SDP or of another type.
std::optional<SessionDescription> sessionDescription(const GstWebRTCSessionDescription* description);
// Ours as webrtcbin's (the caller frees it); nullptr when its SDP cannot be read.
GstWebRTCSessionDescription* parseDescription(const SessionDescription& description);
// webrtcbin's current local or remote description ("local-description", "remote-description").
std::optional<SessionDescription> readDescription(GstElement* webrtc, const char* property);

}  // namespace kv::peer
