#pragma once

// InUseReport: what the watchdog reports, once a second, of this machine in use by a viewer.
// The feature-use counter hears which way the viewer uses it: one of the machine's displays
// shared as it is, the viewer's own virtual display beside the machine's screens, or that
// display as the only screen; nothing between sessions. The figures shown over the machine's
// screens go to the status writer when the owner gave one, else to the status of the overlay
// once the arrangement made one, else nowhere.
//
// The session that owns it says when, with the session's figures; it has no hooks.
//
// One per session, on the main loop.

#include <cstdint>
#include <optional>
#include <string>

#include "app/session/capture_resolution.h"
#include "app/session/in_use_status_writer.h"
#include "core/dynamic_display_state.h"
#include "platform/encoding.h"
#include "transport/backend/feature_usage.h"
#include "transport/signalling/network_route.h"

namespace kv::session {

class DisplayArrangement;

class InUseReport {
 public:
  // What it reports to. The status writer is optional; the rest must be set and outlive it.
  struct Services {
    backend::FeatureUsage* feature_usage = nullptr;
    InUseStatusWriter* status = nullptr;
    DisplayArrangement* arrangement = nullptr;  // its overlay, its virtual display
  };

  explicit InUseReport(Services services) : services_(services) {}

  // The way a session uses the machine, given its virtual display (none: a display shared as
  // it is); nothing outside a session.
  static std::optional<backend::FeatureUsage::Feature> feature(bool in_session,
                                                               const std::optional<core::DynamicDisplayState>& dynamic);
  // The settings line of the figures: "1440p · up to 120 fps".
  static std::string settingsText(CaptureResolution resolution, std::int64_t target_fps);

  // Counts a second of the session `epoch` (nothing: no session) on `route`, at the loop's
  // uptime `now`.
  void countUse(const std::optional<platform::Uuid>& epoch, const std::optional<signalling::NetworkRoute>& route,
                double now);
  // Shows `figures` where they are shown; false when there is nowhere yet.
  bool show(const InUseFigures& figures);

 private:
  Services services_;
};

}  // namespace kv::session
