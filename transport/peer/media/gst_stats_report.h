#pragma once

// webrtcbin's "get-stats" reply in WebRTC's statistics vocabulary.
//
// Field names go from GStreamer's kebab case to WebRTC's camel case ("bytes-sent" becomes
// "bytesSent"); numbers become doubles, texts and flags stay. Entry types take WebRTC's names.
// Repairs:
// - GStreamer 1.22.0 to 1.22.4 label local candidates "remote-candidate" and the other way
//   round; a candidate's side is taken from the candidate pair that names it.
// - The candidate pair has no round-trip time; the RTCP round-trip time of the video
//   ("remote-inbound-rtp") is the round trip of the same path and is given as its
//   "currentRoundTripTime".
// - An RTP entry without "kind" gets the kind of its codec's media type.
// Values webrtcbin does not measure (frame counts and sizes, encode and decode time, available
// bitrate) are absent; the media session adds the frame values it measures itself.

#include "transport/peer/media_session.h"

typedef struct _GstStructure GstStructure;

namespace kv::peer {

StatisticsReport statsReportFromGst(const GstStructure* reply);

// "bytes-sent" -> "bytesSent".
std::string camelCaseStatsName(const char* gst_name);

}  // namespace kv::peer
