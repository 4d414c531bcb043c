/*
 * Maps each size class to its label and to its core::StreamProfile preset. The return after each
 * switch gives the maximum case for a value outside the three enumerators, such as an integer cast
 * to the enum.
 */
#include "app/session/capture_resolution.h"

namespace kv::session {

std::string_view rawValue(CaptureResolution resolution) {
  switch (resolution) {
    case CaptureResolution::maximum:
      return "Maximum (native)";
    case CaptureResolution::quad_hd:
      return "1440p";
    case CaptureResolution::full_hd:
      return "1080p";
  }
  return "Maximum (native)";
}

core::StreamProfile streamProfile(CaptureResolution resolution, std::int64_t target_fps) {
  switch (resolution) {
    case CaptureResolution::maximum:
      return core::StreamProfile::maximum(target_fps);
    case CaptureResolution::quad_hd:
      return core::StreamProfile::quad_hd(target_fps);
    case CaptureResolution::full_hd:
      return core::StreamProfile::full_hd(target_fps);
  }
  return core::StreamProfile::maximum(target_fps);
}

}  // namespace kv::session
