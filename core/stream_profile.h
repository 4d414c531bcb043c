#pragma once

// The encoder target of the screen video, its presets and the fitting of an output size.

#include <cstdint>
#include <string>

#include "core/desktop_geometry.h"
#include "core/stream_scale.h"
#include "core/wire_json.h"

namespace kv::core {

struct StreamProfile {
  std::int64_t width = 0;  // frame size in pixels
  std::int64_t height = 0;
  std::int64_t target_fps = 0;
  std::string codec;  // every preset uses "H264"
  std::int64_t max_bitrate_bps = 0;

  // What the hardware-independent encoder path accepts: 4096 x 2304, i.e. 36,864 macroblocks
  // of 16 x 16 pixels per frame. Every fitted size stays within both.
  static constexpr std::int64_t encoder_max_width = 4096;
  static constexpr std::int64_t encoder_max_height = 2304;
  static constexpr std::int64_t encoder_max_macroblocks = 36'864;

  // 1920 x 1080 at 60 fps, 12 Mbit/s.
  static StreamProfile baseline();
  // 1920 x 1080 at 120 fps, 20 Mbit/s.
  static StreamProfile high_refresh();
  // baseline() up to 60 fps, high_refresh() above.
  static StreamProfile full_hd(std::int64_t target_fps);
  // 2560 x 1440 at the requested rate (not clamped); 35 Mbit/s up to 60 fps, 50 above.
  static StreamProfile quad_hd(std::int64_t target_fps);
  // 4096 x 2304 at the requested rate (not clamped); 70 Mbit/s up to 60 fps, 100 above.
  static StreamProfile maximum(std::int64_t target_fps);

  // The native size fitted into this profile's width and height (see fitToEncoder).
  IntSize outputSize(std::int64_t native_width, std::int64_t native_height) const;

  // The pixel size at which a display is captured and encoded: its logical size times the
  // scale's factor (rounded half away from zero, raised to at least 320 x 180, capped at this
  // profile), then the native size fitted into that box. Always even, at least 2 per side,
  // never larger than the native size, this profile or 4096 x 2304. A logical size that is not
  // a positive finite number, or whose scaled value does not fit a 64-bit integer, is unusable:
  // the native size is then fitted into the profile's own width and height.
  IntSize outputSize(std::int64_t native_width, std::int64_t native_height, double logical_width,
                     double logical_height, StreamScale stream_scale) const;

  // Whether a host takes this profile: width 320...4096, height 180...4096, 1...120 fps,
  // 500,000...150,000,000 bit/s, codec "H264" in any case.
  bool isSupported() const;

  bool operator==(const StreamProfile&) const = default;

  Json toJson() const;
  static StreamProfile fromJson(const Json& json);  // throws JsonError
};

// Fits width x height into max_width x max_height and the encoder limits, keeping the aspect
// ratio up to truncation and never enlarging. Both sides come out even and at least 2; any
// input below 1 gives 2 x 2.
IntSize fitToEncoder(std::int64_t width, std::int64_t height, std::int64_t max_width, std::int64_t max_height);

}  // namespace kv::core
