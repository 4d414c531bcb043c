// HostServices: the session's long-lived services, made from its dependencies.

#include "app/session/host_services.h"

#include <string>

#include "app/machine/cursor_watcher.h"
#include "app/machine/desktop_snapshot.h"
#include "app/machine/display_capture.h"
#include "app/machine/remote_input_controller.h"
#include "app/session/session_texts.h"
#include "transport/backend/feature_usage.h"
#include "transport/backend/telemetry.h"
#include "transport/backend/update_gate.h"
#include "transport/signalling/device_identity.h"

namespace kv::session {

namespace {

// The platform name the service knows this host build by.
constexpr const char* kPlatform = "macos";

}  // namespace

HostServices::HostServices(const HostDependencies& deps) {
  platform::RunLoop& loop = *deps.run_loop;
  platform::SecretStore& secrets = *deps.secrets;
  update_gate = std::make_unique<backend::UpdateGate>(kPlatform, *deps.defaults, *deps.http, deps.service_config);
  permissions = std::make_unique<HostPermissions>(*deps.permission_probe, deps.capture_source);
  const std::string device_name = deps.device_name.empty() ? std::string(texts::kUnnamedMac) : deps.device_name;
  account = std::make_unique<backend::AccountService>(
      backend::AccountDevice::Kind::mac, device_name,
      backend::AccountService::Context{loop, *deps.defaults, secrets, *deps.http, *deps.sockets, deps.service_config,
                                       deps.account_network_check, nullptr, nullptr, {}, deps.secret_work});
  capture = std::make_unique<machine::DisplayCapture>(loop, deps.capture_source);
  input_controller = std::make_unique<machine::RemoteInputController>(deps.event_poster, deps.desktop_commands);
  keep_awake = std::make_unique<KeepAwake>(*deps.sleep_blocker);
  feature_usage = std::make_unique<backend::FeatureUsage>(kPlatform, *deps.defaults,
                                                          backend::httpTelemetrySender(*deps.http, deps.service_config));
  cursor_watcher = std::make_unique<machine::CursorWatcher>(loop, deps.cursor_source, deps.cursor_work);
  if (deps.desktop_pictures) snapshotter = std::make_unique<machine::DesktopSnapshotter>(loop, deps.desktop_pictures);
  identity_code = std::make_unique<IdentityCodeReader>(
      loop, [&secrets] { return signalling::thisDeviceIdentityCode(secrets); });
}

HostServices::~HostServices() = default;

}  // namespace kv::session
