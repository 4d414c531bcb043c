#include "app/session/host_permissions.h"

#include <variant>

#include "app/machine/capture_source.h"
#include "app/machine/permission_probe.h"

namespace kv::session {

HostPermissions::HostPermissions(machine::PermissionProbe& probe, std::shared_ptr<machine::CaptureSource> content_source)
    : probe_(probe), content_source_(std::move(content_source)) {
  refresh(false);
}

HostPermissions::~HostPermissions() { alive_.end(); }

void HostPermissions::refresh(bool probe) {
  // A capture grant, once seen, is not checked again within the run. A question the probe could
  // not ask leaves the answer it had.
  if (!capture_allowed.get() && probe_.canCaptureScreen().value_or(false)) capture_allowed.set(true);
  const bool input = probe_.canPostInput().value_or(input_allowed.get());
  if (input != input_allowed.get()) input_allowed.set(input);

  if (!probe || capture_allowed.get() || is_probing_ || !content_source_) return;
  is_probing_ = true;
  content_source_->fetchShareableContent(
      alive_.whileAlive([this](machine::CaptureResult<machine::ShareableContent> result) {
        is_probing_ = false;
        const auto* content = std::get_if<machine::ShareableContent>(&result);
        if (content && !content->displays.empty() && !capture_allowed.get()) capture_allowed.set(true);
      }));
}

// There is no system prompt, settings pane or permission guide to show on this platform: a
// request re-reads the state, which is all the interface can act on.
void HostPermissions::requestScreenCapture() {
  refresh(false);
  if (capture_allowed.get() || !show_guide) return;
  show_guide(PermissionGuideKind::screen, [this, token = alive_.token()] {
    if (!platform::Liveness::isAlive(token)) return false;
    refresh(false);
    return capture_allowed.get();
  });
}

void HostPermissions::requestAccessibility() {
  refresh(false);
  if (input_allowed.get() || !show_guide) return;
  show_guide(PermissionGuideKind::control, [this, token = alive_.token()] {
    if (!platform::Liveness::isAlive(token)) return false;
    refresh(false);
    return input_allowed.get();
  });
}

void HostPermissions::relaunch() {
  if (const auto start_again = reopen) start_again();
}

}  // namespace kv::session
