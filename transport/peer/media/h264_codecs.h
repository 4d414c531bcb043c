#pragma once

// The video formats the media connection offers and accepts: H.264 only, in two profiles at
// level 5.2, High first. Both factories list the same formats; the encoder and decoder they
// make are the platform's (x264 and libav's H.264 decoder through GStreamer).

#include <map>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace kv::peer {

// One codec format with its SDP format parameters ("fmtp"), as offered.
struct VideoCodecInfo {
  std::string name;
  std::map<std::string, std::string> parameters;
  bool operator==(const VideoCodecInfo&) const = default;
};

// The offered formats, in order: High (640c34) then Constrained Baseline (42e034), both with
// level-asymmetry-allowed=1 and packetization-mode=1. Built anew on every call.
std::vector<VideoCodecInfo> highRefreshCodecs();

class HighRefreshEncoderFactory {
 public:
  std::vector<VideoCodecInfo> supportedCodecs() const { return highRefreshCodecs(); }

  // A new encoder element for an H.264 format (x264 tuned for latency: zerolatency,
  // ultrafast), or nullptr for any other codec or when the encoder
  // plugin is missing. The caller owns the floating reference.
  GstElement* createEncoder(const VideoCodecInfo& info) const;
};

class HighRefreshDecoderFactory {
 public:
  std::vector<VideoCodecInfo> supportedCodecs() const { return highRefreshCodecs(); }

  // A new decoder element for an H.264 format, or nullptr (as above).
  GstElement* createDecoder(const VideoCodecInfo& info) const;
};

// The RTP caps a transceiver prefers for these formats, one structure per format with payload
// types from `first_payload_type` upwards, in order. Also asks for NACK, PLI and FIR feedback.
std::string codecPreferenceCaps(const std::vector<VideoCodecInfo>& codecs, int first_payload_type);

// After the answer: only the chosen payload type, with no fmtp constraint (the payloader's
// caps carry the profile the encoder really produces, which never equals the offered level).
std::string chosenPayloadCaps(int payload_type);

}  // namespace kv::peer
