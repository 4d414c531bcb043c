#include "transport/peer/media/h264_codecs.h"

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace kv::peer {

namespace {

bool isH264(const VideoCodecInfo& info) { return g_ascii_strcasecmp(info.name.c_str(), "H264") == 0; }

}  // namespace

std::vector<VideoCodecInfo> highRefreshCodecs() {
  const auto make = [](const char* profile_level_id) {
    return VideoCodecInfo{"H264",
                          {{"profile-level-id", profile_level_id},
                           {"level-asymmetry-allowed", "1"},
                           {"packetization-mode", "1"}}};
  };
  return {make("640c34"), make("42e034")};
}

GstElement* HighRefreshEncoderFactory::createEncoder(const VideoCodecInfo& info) const {
  if (!isH264(info)) return nullptr;
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  if (encoder == nullptr) return nullptr;
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  // The VBV holds about three frames at 60 fps: no frame, the first key frame included, can
  // be larger than what the encoder's bitrate carries in that time, so none can flood the link
  // or the receiver's socket. No key frames of the encoder's own: the receiver asks for one
  // (PLI/FIR) when retransmission could not repair a loss, and the session makes the periodic
  // ones at a rate of its choosing.
  g_object_set(encoder, "vbv-buf-capacity", 50u, "key-int-max", static_cast<guint>(G_MAXINT), nullptr);
  // Each frame is cut into one slice per thread. Past four slices the threads wait on each other
  // longer than they save: a 1080p frame then takes longer and costs more CPU (twelve threads,
  // x264's own choice on eight cores, took 5–9 ms a frame where four take 3–5).
  g_object_set(encoder, "threads", std::clamp(std::thread::hardware_concurrency(), 1u, 4u), nullptr);
  return encoder;
}

GstElement* HighRefreshDecoderFactory::createDecoder(const VideoCodecInfo& info) const {
  if (!isH264(info)) return nullptr;
  return gst_element_factory_make("avdec_h264", nullptr);
}

std::string codecPreferenceCaps(const std::vector<VideoCodecInfo>& codecs, int first_payload_type) {
  std::string caps;
  int payload_type = first_payload_type;
  for (const auto& codec : codecs) {
    if (!caps.empty()) caps += "; ";
    caps += fmt::format("application/x-rtp, media=(string)video, encoding-name=(string){}, clock-rate=(int)90000, "
                        "payload=(int){}",
                        codec.name, payload_type++);
    for (const auto& [key, value] : codec.parameters) caps += fmt::format(", {}=(string){}", key, value);
    caps += ", rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true";
  }
  return caps;
}

std::string chosenPayloadCaps(int payload_type) {
  return fmt::format(
      "application/x-rtp, media=(string)video, encoding-name=(string)H264, clock-rate=(int)90000, payload=(int){}",
      payload_type);
}

}  // namespace kv::peer
