// InUseReport: the feature in use and where the in-use figures are written.

#include "app/session/in_use_report.h"

#include "app/machine/screen_overlay.h"
#include "app/session/display_arrangement.h"

namespace kv::session {

std::optional<backend::FeatureUsage::Feature> InUseReport::feature(
    bool in_session, const std::optional<core::DynamicDisplayState>& dynamic) {
  using Feature = backend::FeatureUsage::Feature;
  if (!in_session) return std::nullopt;
  if (!dynamic) return Feature::mirror;
  return dynamic->screens == core::DynamicScreens::only_this ? Feature::locked_away : Feature::extra_screen;
}

std::string InUseReport::settingsText(CaptureResolution resolution, std::int64_t target_fps) {
  return std::string(rawValue(resolution)) + " · up to " + std::to_string(target_fps) + " fps";
}

void InUseReport::countUse(const std::optional<platform::Uuid>& epoch,
                           const std::optional<signalling::NetworkRoute>& route, double now) {
  services_.feature_usage->tick(feature(epoch.has_value(), services_.arrangement->state().dynamic_state), epoch,
                                route, now);
}

bool InUseReport::show(const InUseFigures& figures) {
  if (services_.status) {
    services_.status->write(figures);
    return true;
  }
  machine::ScreenOverlay* overlay = services_.arrangement->existingOverlay();
  if (!overlay) return false;
  InUseStatusModelWriter(overlay->status()).write(figures);
  return true;
}

}  // namespace kv::session
