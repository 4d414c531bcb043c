#pragma once

// The pipeline of one GStreamer media session (both shapes are drawn in media_session_gst.h) and
// everything GStreamer calls back into it.
//
// The viewer's decoding branch is added when webrtcbin adds the video pad. webrtcbin's signals
// (local candidates, ICE connection state, the viewer's data channel), the coders' pad probes
// (frame statistics), the decoded samples and the bus (an error ends the media as a failed
// connection) reach the session core through handlers that hold it weakly, and report through
// its gate.

#include <memory>
#include <optional>
#include <string>

#include "transport/peer/media/gst_session_core.h"

namespace kv::peer {

// Nothing when GStreamer starts and every element the sessions need is installed; otherwise
// what is missing, e.g. "missing GStreamer element 'x264enc' (package gstreamer1.0-plugins-ugly)"
// (found once, and logged then).
std::optional<std::string> gstMediaMissing();

// Builds the pipeline of `configuration` into `core`, connects its handlers and sets it playing.
// Throws TransportError (unavailable) when an element is missing or will not link or start;
// the caller then shuts the core down.
void assemblePipeline(const std::shared_ptr<GstMediaSession::Core>& core, const MediaConfiguration& configuration,
                      const GstMediaOptions& options);

// Encodes the early frame of `core` (encodeEarlyFrame) `delay` from now, on the clock's thread,
// unless its timer is already pending; the timer holds `owner` (the pointer to `core`) weakly.
// Any thread.
void scheduleEarlyTurn(GstMediaSession::Core& core, const std::shared_ptr<GstMediaSession::Core>& owner,
                       GstClockTime delay) KV_REQUIRES(core.refine_mutex);

}  // namespace kv::peer
