/*
 * Maps the metrics record to and from a JSON object with six keys. The frame age is read as
 * optional, so a missing key gives an empty value.
 */
#include "core/session_metrics.h"

namespace kv::core {

Json SessionMetrics::toJson() const {
  return JsonObjectWriter()
      .field("captured_frames", captured_frames)
      .field("received_frames", received_frames)
      .field("presented_frames", presented_frames)
      .field("fps", fps)
      .field("route_type", route_type)
      .field("frame_age_ms", frame_age_ms)
      .take();
}

SessionMetrics SessionMetrics::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The arguments follow the member order of SessionMetrics, which aggregate initialisation relies
  // on.
  return {r.required<std::uint64_t>("captured_frames"), r.required<std::uint64_t>("received_frames"),
          r.required<std::uint64_t>("presented_frames"), r.required<double>("fps"),
          r.required<std::string>("route_type"),       r.optional<double>("frame_age_ms")};
}

}  // namespace kv::core
