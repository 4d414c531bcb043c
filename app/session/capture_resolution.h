#pragma once

// The stream size classes the user picks from, and the stream profile each one gives.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/stream_profile.h"

namespace kv::session {

enum class CaptureResolution { maximum, quad_hd, full_hd };

// Every case, in the order the interface lists them.
inline constexpr std::array<CaptureResolution, 3> kAllCaptureResolutions = {
    CaptureResolution::maximum, CaptureResolution::quad_hd, CaptureResolution::full_hd};

// The label: "Maximum (native)", "1440p" or "1080p".
std::string_view rawValue(CaptureResolution resolution);

// The encoder profile for a size class at the user's frame rate (codec "H264"). Above 60 fps
// the larger bitrate applies; the 1080p preset also rounds the rate itself to 60 or 120.
core::StreamProfile streamProfile(CaptureResolution resolution, std::int64_t target_fps);

}  // namespace kv::session
