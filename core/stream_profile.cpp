/*
 * Builds stream presets, checks a profile against the ranges a host accepts, and computes encode
 * sizes. Both outputSize overloads end in fitToEncoder. The plain one fits the native size into
 * the profile's box. The logical one first derives a box from the logical size and scale, and
 * falls back to the plain one when that size is unusable. The JSON mapping carries the five fields
 * without range checks; isSupported is a separate step.
 */
#include "core/stream_profile.h"

#include <algorithm>
#include <cctype>

#include "core/checked_round.h"

namespace kv::core {
namespace {

constexpr const char* kCodec = "H264";

// Every preset uses the same codec text, so isSupported accepts any preset whose rate lies in
// 1...120. quad_hd and maximum pass target_fps through unchanged.
StreamProfile preset(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate) {
  return {width, height, fps, kCodec, bitrate};
}

// The smallest box a scaled logical size is raised to, so a tiny display still gets a usable
// stream box (the native size itself is never enlarged).
constexpr std::int64_t kMinBoxWidth = 320;
constexpr std::int64_t kMinBoxHeight = 180;

// Rounds a positive value down to even, with a floor of 2: 7 gives 6, 1 gives 2.
std::int64_t evenAtLeastTwo(std::int64_t value) {
  const std::int64_t even = value - value % 2;
  return even < 2 ? 2 : even;
}

}  // namespace

StreamProfile StreamProfile::baseline() { return preset(1920, 1080, 60, 12'000'000); }

StreamProfile StreamProfile::high_refresh() { return preset(1920, 1080, 120, 20'000'000); }

StreamProfile StreamProfile::full_hd(std::int64_t target_fps) {
  // A rate of exactly 60 still picks baseline; any rate above 60 picks high_refresh.
  return target_fps <= 60 ? baseline() : high_refresh();
}

StreamProfile StreamProfile::quad_hd(std::int64_t target_fps) {
  return preset(2560, 1440, target_fps, target_fps <= 60 ? 35'000'000 : 50'000'000);
}

StreamProfile StreamProfile::maximum(std::int64_t target_fps) {
  return preset(4096, 2304, target_fps, target_fps <= 60 ? 70'000'000 : 100'000'000);
}

bool StreamProfile::isSupported() const {
  std::string upper = codec;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return width >= 320 && width <= 4096 && height >= 180 && height <= 4096 && target_fps >= 1 && target_fps <= 120 &&
         max_bitrate_bps >= 500'000 && max_bitrate_bps <= 150'000'000 && upper == kCodec;
}

IntSize fitToEncoder(std::int64_t width, std::int64_t height, std::int64_t max_width, std::int64_t max_height) {
  // Guards the divisions below against zero and negative sizes.
  if (width < 1 || height < 1 || max_width < 1 || max_height < 1) return {2, 2};
  const double a = static_cast<double>(width);
  const double b = static_cast<double>(height);
  // Example: fitting 5120 x 2880 into a 1920 x 1080 box gives s = min(1, 0.375, 0.375, 0.8, 0.8) =
  // 0.375, so the result is 1920 x 1080.
  const double s = std::min({1.0, static_cast<double>(max_width) / a, static_cast<double>(max_height) / b,
                             static_cast<double>(StreamProfile::encoder_max_width) / a,
                             static_cast<double>(StreamProfile::encoder_max_height) / b});
  // s <= 1 keeps both products within the (positive, finite) source size, so the truncation
  // always fits.
  return {evenAtLeastTwo(static_cast<std::int64_t>(a * s)), evenAtLeastTwo(static_cast<std::int64_t>(b * s))};
}

IntSize StreamProfile::outputSize(std::int64_t native_width, std::int64_t native_height) const {
  return fitToEncoder(native_width, native_height, width, height);
}

IntSize StreamProfile::outputSize(std::int64_t native_width, std::int64_t native_height, double logical_width,
                                  double logical_height, StreamScale stream_scale) const {
  if (logical_width > 0 && logical_height > 0) {
    const double f = factor(stream_scale);
    const auto w = roundedToInt64(logical_width * f);
    const auto h = roundedToInt64(logical_height * f);
    if (w && h) {
      // The minimum is applied before the cap, so a profile narrower than 320 still bounds the
      // box. Example: logical 1440 x 900 at balanced gives 2160 x 1350, which is capped to a 1920
      // x 1080 box. Native 2880 x 1800 then fits at s = 0.6, giving 1728 x 1080.
      const std::int64_t box_width = std::min(width, std::max(*w, kMinBoxWidth));
      const std::int64_t box_height = std::min(height, std::max(*h, kMinBoxHeight));
      return fitToEncoder(native_width, native_height, box_width, box_height);
    }
  }
  // Reached for a zero, negative or NaN logical size, or when rounding the scaled value fails.
  return outputSize(native_width, native_height);
}

Json StreamProfile::toJson() const {
  return JsonObjectWriter()
      .field("width", width)
      .field("height", height)
      .field("target_fps", target_fps)
      .field("codec", codec)
      .field("max_bitrate_bps", max_bitrate_bps)
      .take();
}

StreamProfile StreamProfile::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  return {r.required<std::int64_t>("width"), r.required<std::int64_t>("height"),
          r.required<std::int64_t>("target_fps"), r.required<std::string>("codec"),
          r.required<std::int64_t>("max_bitrate_bps")};
}

}  // namespace kv::core
