#pragma once

// The two permissions the host needs, as the interface and the session read them: whether the
// screen can be captured and whether input can be posted.
//
// On X11 the screen can be captured when the X display can be read, and input can be posted
// when the server offers XTEST (machine::PermissionProbe answers both). A capture grant, once
// seen, stays granted for the rest of the run; the input grant follows the probe both ways. A
// question the probe could not ask changes nothing.
// Each value is published only when it changes.
//
// The request operations have no system prompt or settings pane to open on this platform: they
// re-read the permissions and, for one still missing, show the permission guide when the
// interface set `show_guide`. relaunch() hands over to `reopen`, which the application sets.
//
// Main thread only.

#include <functional>
#include <memory>

#include "app/session/permission_guide.h"
#include "platform/liveness.h"
#include "platform/published.h"

namespace kv::machine {
class CaptureSource;
class PermissionProbe;
}  // namespace kv::machine

namespace kv::session {

class HostPermissions {
 public:
  // `probe` must outlive this. `content_source` (may be null) answers the screen-content probe
  // of refresh(true).
  HostPermissions(machine::PermissionProbe& probe, std::shared_ptr<machine::CaptureSource> content_source);
  ~HostPermissions();
  HostPermissions(const HostPermissions&) = delete;
  HostPermissions& operator=(const HostPermissions&) = delete;

  platform::Published<bool, HostPermissions> capture_allowed{false};
  platform::Published<bool, HostPermissions> input_allowed{false};
  // Sharing needs both: the screen read and the viewer's input posted.
  bool allowsSharing() const { return capture_allowed.get() && input_allowed.get(); }
  // Set by the interface once it has asked for screen capture in this run.
  bool has_asked = false;
  // Shows the permission guide for a permission still missing after a request; `check`
  // re-reads the permissions and answers whether that one is granted now (false once this is
  // gone). Nothing when unset.
  std::function<void(PermissionGuideKind kind, std::function<bool()> check)> show_guide;
  // Ends this run through the application's usual quit and starts the program again; relaunch()
  // runs it. Nothing when unset.
  std::function<void()> reopen;

  // Re-reads both permissions. With `probe`, while capture still reads as missing and no probe
  // runs, also asks the capture service for its displays: a list with at least one display
  // counts as capture allowed.
  void refresh(bool probe = false);
  void requestScreenCapture();
  void requestAccessibility();
  void relaunch();

  bool is_probing() const { return is_probing_; }

 private:
  machine::PermissionProbe& probe_;
  std::shared_ptr<machine::CaptureSource> content_source_;
  bool is_probing_ = false;
  platform::Liveness alive_;
};

}  // namespace kv::session
