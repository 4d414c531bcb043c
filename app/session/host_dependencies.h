#pragma once

// HostDependencies: what the host session is built from, the services of the machine, the
// network and the account it drives. Pointers must be set unless marked optional, and must
// outlive the session; checked() says which one is missing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/machine/capture_source.h"
#include "app/machine/cursor_source.h"
#include "app/machine/display_system.h"
#include "app/machine/injected_event.h"
#include "app/machine/system_commands.h"
#include "app/session/in_use_status_writer.h"
#include "platform/executor.h"
#include "platform/defaults.h"
#include "platform/run_loop.h"
#include "platform/secret_store.h"
#include "transport/backend/account_service.h"
#include "transport/backend/http_client.h"
#include "transport/backend/service_config.h"
#include "transport/backend/web_socket.h"
#include "transport/peer/peer_services.h"
#include "transport/signalling/presence.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::machine {
class CorralWindowSystem;
class DesktopPictureSource;
class DisplaySleepBlocker;
class LocalInputDevices;
class LocalInputMonitor;
class PermissionProbe;
class PointerHider;
class ScreenOverlay;
class VirtualDisplayFactory;
}  // namespace kv::machine
namespace kv::platform {
class SessionActivity;
}  // namespace kv::platform

namespace kv::session {

struct HostDependencies {
  // `dependencies` as they are when every service that must be set is; otherwise throws
  // std::invalid_argument naming the first one missing.
  static HostDependencies checked(HostDependencies dependencies);

  platform::RunLoop* run_loop = nullptr;
  platform::SecretStore* secrets = nullptr;  // device identity, account session, trusted viewers
  platform::Defaults* defaults = nullptr;    // update policy, auto-approval, telemetry opt-in

  // The peer's services; run_loop and secret_store are filled from the above when unset.
  peer::PeerServices peer_services;

  // Backend services.
  backend::HttpClient* http = nullptr;
  backend::WebSocketFactory* sockets = nullptr;
  backend::ServiceConfig service_config;
  backend::AccountService::NetworkChecker account_network_check;  // optional
  // This machine's name for the account's other devices; empty: "Mac".
  std::string device_name;
  signalling::Presence* presence = nullptr;
  // Optional: where trusted viewers are kept; by default the secret store above.
  std::shared_ptr<signalling::TrustedViewers::Storage> trusted_viewer_storage;
  // Optional: where the account's saved session and the trusted viewers are read and written,
  // off the main loop (a keyring may hold a call while it asks for its password); must outlive
  // the session. None: at once on the main loop (unit tests).
  platform::Executor* secret_work = nullptr;
  // Optional: where the pointer is read for a viewer that draws it, off the main loop (each read
  // is a round trip to the display server); must outlive the session. None: at once on the main
  // loop (unit tests).
  platform::Executor* cursor_work = nullptr;
  // Optional: where the display state a viewer is sent is read from the display system, off the
  // main loop (its questions are round trips to the display server); must outlive the session.
  // None: at once on the main loop (unit tests).
  platform::Executor* display_work = nullptr;

  // Machine services.
  std::shared_ptr<machine::CaptureSource> capture_source;
  machine::DisplaySystem* display_system = nullptr;
  std::shared_ptr<machine::EventPoster> event_poster;
  std::shared_ptr<machine::DesktopCommands> desktop_commands;
  std::shared_ptr<machine::CursorSource> cursor_source;
  machine::PermissionProbe* permission_probe = nullptr;
  machine::DisplaySleepBlocker* sleep_blocker = nullptr;
  // Optional: local clicks and key presses (the viewer's held input is released on each).
  machine::LocalInputMonitor* local_input_monitor = nullptr;
  // Optional: windows a previous run left moved are put back at start-up.
  machine::CorralWindowSystem* corral_windows = nullptr;
  std::optional<std::filesystem::path> placements_file;
  // Optional: the desktop picture sent once per display as the viewer's backdrop.
  std::shared_ptr<machine::DesktopPictureSource> desktop_pictures;
  // Optional: the in-use overlay's figures.
  InUseStatusWriter* in_use_status = nullptr;
  // Route SIGTERM, SIGINT and SIGHUP to on_quit_requested (the product; never in unit tests).
  bool watch_termination_signals = false;

  // Optional: the viewer's own virtual display; without it none is offered.
  machine::VirtualDisplayFactory* virtual_displays = nullptr;
  // Optional: while the virtual display is the only screen in use, what covers the machine's
  // own screens (made on first use), the local input devices taken away and the pointer hider.
  std::function<std::unique_ptr<machine::ScreenOverlay>()> make_overlay;
  machine::LocalInputDevices* local_input_devices = nullptr;
  machine::PointerHider* pointer_hider = nullptr;
  // Optional: the desktop session being locked or left stops sharing.
  platform::SessionActivity* session_activity = nullptr;
};

}  // namespace kv::session
