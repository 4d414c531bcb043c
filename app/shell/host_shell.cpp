#include "app/shell/host_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "app/machine/capture_source_x11.h"
#include "app/machine/cursor_source_x11.h"
#include "app/machine/desktop_commands_x11.h"
#include "app/machine/desktop_picture_source_x11.h"
#include "app/machine/display_sleep_blocker_x11.h"
#include "app/machine/display_system_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/in_use_overlay.h"
#include "app/machine/local_input_blocker_x11.h"
#include "app/machine/local_input_monitor_x11.h"
#include "app/machine/permission_probe_x11.h"
#include "app/machine/pointer_hider_x11.h"
#include "app/machine/virtual_display_x11.h"
#include "app/machine/window_corral.h"
#include "app/machine/window_corral_x11.h"
#include "app/session/session_texts.h"
#include "app/shell/startup_checks.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "platform/worker_queue.h"
#include "platform/worker_queue_exit.h"
#include "platform/session_activity_logind.h"
#include "platform/web_auth_session_linux.h"
#include "transport/backend/http_client_qt.h"
#include "transport/backend/web_socket_qt.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/signalling/presence_avahi.h"

#include <QGuiApplication>

namespace kv::shell {

// What the session borrows: kept here, destroyed after the session.
struct HostShell::Services {
  std::unique_ptr<backend::HttpClientQt> http;
  std::unique_ptr<backend::WebSocketFactoryQt> sockets;
  std::unique_ptr<signalling::PresenceAvahi> presence;
  std::unique_ptr<machine::DisplaySystemX11> display_system;
  std::unique_ptr<machine::PermissionProbeX11> permission_probe;
  std::unique_ptr<machine::DisplaySleepBlockerX11> sleep_blocker;
  std::unique_ptr<machine::LocalInputMonitorX11> local_input_monitor;
  std::unique_ptr<machine::CorralWindowSystemX11> corral_windows;
  std::unique_ptr<machine::VirtualDisplayFactoryX11> virtual_displays;
  std::unique_ptr<machine::LocalInputDevicesX11> local_input_devices;
  std::unique_ptr<machine::PointerHiderX11> pointer_hider;
  std::unique_ptr<platform::SessionActivityLogind> session_activity;
  std::unique_ptr<platform::WebAuthenticatorLinux> sign_in_pages;
  std::unique_ptr<platform::UrlHandoverServer> url_handover;
  std::filesystem::path url_handover_socket;
  std::optional<std::filesystem::path> placements_file;
  // The secret store's calls, off the main loop: the account, the trusted viewers and this
  // machine's identity key, in the order they are asked for.
  std::unique_ptr<platform::SerialQueue> secret_work = std::make_unique<platform::SerialQueue>("secrets");
  // The pointer's reads for a viewer that draws it.
  std::unique_ptr<platform::SerialQueue> cursor_work = std::make_unique<platform::SerialQueue>("cursor");
  // The display state a viewer is sent, read from the display system.
  std::unique_ptr<platform::SerialQueue> display_work = std::make_unique<platform::SerialQueue>("displays");
  // The media sessions' making: a pipeline set going.
  std::unique_ptr<platform::SerialQueue> media_work = std::make_unique<platform::SerialQueue>("media");
  session::HostSession::Dependencies dependencies;

  // Lets the queues finish what they were given, within the program's end (its deadline once it
  // has begun, else kWorkStopSeconds from now). A secret-store call still waiting after a moment
  // waits for a prompt nobody will answer now: it is given up, its prompt left to the person, every
  // item as it was. False when a queue is still busy at the limit.
  bool finishWork() {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = platform::processExitDeadline().value_or(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(HostShell::kWorkStopSeconds)));
    if (!finishesBy(*secret_work, std::min(limit, start + std::chrono::milliseconds(500)))) {
      platform::logWarning("shell", "a keyring call still waits at the end; it is given up");
      dependencies.secrets->cancelWaits();
      if (!finishesBy(*secret_work, limit)) return false;
    }
    for (auto* queue : {cursor_work.get(), display_work.get(), media_work.get()}) {
      if (!finishesBy(*queue, limit)) return false;
    }
    return true;
  }

  // Whether what `queue` was given before now is done by `deadline`.
  static bool finishesBy(platform::SerialQueue& queue, std::chrono::steady_clock::time_point deadline) {
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    queue.post([reached] { reached->set_value(); });
    return done.wait_until(deadline) == std::future_status::ready;
  }
};

std::unique_ptr<HostShell> HostShell::open(platform::RunLoop& loop, Options options,
                                           std::function<void(const std::string&)> print, std::string& error) {
  if (const auto missing = peer::GstMediaEngine::missing()) {
    error = *missing;
    return nullptr;
  }
  const std::string& display = options.display_name;
  platform::SecretStore& secrets = options.secrets ? *options.secrets : platform::systemSecretStore();
  if (auto problem = captureExtensionProblem(display)) {
    error = std::move(*problem);
    return nullptr;
  }
  if (auto problem = identityProblem(secrets)) {
    error = std::move(*problem);
    return nullptr;
  }
  auto services = std::make_unique<Services>();
  auto& deps = services->dependencies;

  // Each piece opens its own connection; the first that fails says what it lacks.
  std::string failure;
  auto capture = machine::CaptureSourceX11::open(loop, display, &failure);
  if (capture) services->display_system = machine::DisplaySystemX11::open(display, &failure);
  std::shared_ptr<machine::EventPoster> poster;
  if (services->display_system) poster = machine::EventPosterX11::open(loop, display, &failure);
  std::shared_ptr<machine::DesktopCommands> commands;
  if (poster) commands = machine::DesktopCommandsX11::open(display, &failure);
  std::shared_ptr<machine::CursorSource> cursor;
  if (commands) cursor = machine::CursorSourceX11::open(display, &failure);
  if (!cursor) {
    error = "cannot open the X display \"" + (display.empty() ? std::string("$DISPLAY") : display) + "\": " + failure;
    return nullptr;
  }
  services->permission_probe = std::make_unique<machine::PermissionProbeX11>(display);
  services->sleep_blocker = std::make_unique<machine::DisplaySleepBlockerX11>(display);
  services->local_input_monitor = std::make_unique<machine::LocalInputMonitorX11>(loop, display);
  services->corral_windows = machine::CorralWindowSystemX11::open(display);
  // Windows moved for "only this screen" and what the virtual display changed on the X server
  // are written down before they change, and put back here when a run was killed midway.
  const auto placements = machine::defaultWindowPlacementsPath();
  std::optional<std::filesystem::path> display_journal;
  if (placements) {
    display_journal = placements->parent_path() / "virtual-display.json";
    if (options.instance_lock) machine::VirtualDisplayX11::undoLeftovers(display, *display_journal, *options.instance_lock);
  }
  services->placements_file = placements;
  services->virtual_displays = std::make_unique<machine::VirtualDisplayFactoryX11>(display, display_journal);
  services->local_input_devices = machine::LocalInputDevicesX11::open(display, loop);
  services->pointer_hider = machine::PointerHiderX11::open(display);
  if (options.watch_session_activity) services->session_activity = std::make_unique<platform::SessionActivityLogind>();
  services->sign_in_pages = std::make_unique<platform::WebAuthenticatorLinux>(loop);
  services->url_handover_socket = options.url_handover_socket;

  const backend::ServiceConfig& config = options.service_config;
  services->http = std::make_unique<backend::HttpClientQt>(config.ca_file);
  services->sockets = std::make_unique<backend::WebSocketFactoryQt>(loop, config.ca_file);
  signalling::Presence* presence = options.presence;
  if (!presence) {
    services->presence = std::make_unique<signalling::PresenceAvahi>(loop);
    presence = services->presence.get();
  }

  deps.run_loop = &loop;
  deps.secrets = &secrets;
  deps.secret_work = services->secret_work.get();
  deps.cursor_work = services->cursor_work.get();
  deps.display_work = services->display_work.get();
  deps.defaults = options.defaults ? options.defaults : &platform::standardDefaults();
  deps.peer_services = peer::PeerServices::system(loop);
  deps.peer_services.secret_store = deps.secrets;
  deps.peer_services.secrets_queue = deps.secret_work;
  peer::QtSignallingNetwork::Options network;
  network.relay = {config.service_url, config.ca_file.empty() ? std::nullopt : std::optional(config.ca_file)};
  if (options.local_address) {
    network.listen_address = *options.local_address;
    deps.peer_services.local_ipv4_address = [address = *options.local_address] { return address; };
  }
  deps.peer_services.network = std::make_shared<peer::QtSignallingNetwork>(network);
  peer::GstMediaOptions media = peer::GstMediaOptions::fromEnvironment();
  if (!options.media_addresses.empty()) media.local_addresses = options.media_addresses;
  deps.peer_services.media = std::make_shared<peer::GstMediaEngine>(media);
  deps.peer_services.media_queue = services->media_work.get();
  if (options.network_check) deps.peer_services.network_check = options.network_check;
  // The account's presence connection shares this machine's network as measured after it connects.
  deps.account_network_check = deps.peer_services.network_check;
  deps.http = services->http.get();
  deps.sockets = services->sockets.get();
  deps.service_config = config;
  deps.device_name = deps.peer_services.device_name ? deps.peer_services.device_name() : std::string();
  deps.presence = presence;
  deps.capture_source = std::move(capture);
  deps.display_system = services->display_system.get();
  deps.event_poster = std::move(poster);
  deps.desktop_commands = std::move(commands);
  deps.cursor_source = std::move(cursor);
  deps.permission_probe = services->permission_probe.get();
  deps.sleep_blocker = services->sleep_blocker.get();
  deps.local_input_monitor = services->local_input_monitor.get();
  deps.corral_windows = services->corral_windows.get();
  deps.placements_file = services->placements_file;
  deps.watch_termination_signals = options.watch_termination_signals;
  deps.virtual_displays = services->virtual_displays.get();
  deps.local_input_devices = services->local_input_devices.get();
  deps.pointer_hider = services->pointer_hider.get();
  deps.session_activity = services->session_activity.get();
  deps.desktop_pictures = std::make_shared<machine::DesktopPictureSourceX11>(display);
  // The covering windows need a GUI application; without one the screens stay uncovered.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    deps.make_overlay = [&loop, display]() -> std::unique_ptr<machine::ScreenOverlay> {
      return std::make_unique<machine::InUseOverlay>(loop, machine::InUseOverlay::x11ScreenIds(display));
    };
  }

  return std::unique_ptr<HostShell>(new HostShell(std::move(services), std::move(print)));
}

HostShell::HostShell(std::unique_ptr<Services> services, std::function<void(const std::string&)> print)
    : services_(std::move(services)), print_(std::move(print)) {
  host_ = std::make_unique<session::HostSession>(services_->dependencies);
  host_->account().setWebAuthenticator(services_->sign_in_pages.get());
  if (!services_->url_handover_socket.empty()) listenForUrls(services_->url_handover_socket);
  host_->on_quit_requested = [this] {
    // A termination signal: the process's end, and its time limit, begin now.
    platform::beginProcessExit(kWorkStopSeconds);
    shutDown();
    if (on_quit) on_quit();
  };
  subscribe();
}

HostShell::~HostShell() {
  subscriptions_.clear();
  services_->url_handover.reset();
  host_.reset();
  if (services_->finishWork()) return;
  std::string busy;
  for (const std::string& queue : platform::busyWorkerQueues()) busy += "; " + queue;
  platform::logError("shell", "work queues still busy at the end's time limit; the program ends without them{}", busy);
  // Their threads use the services: these are left to the process's end, which waits for no
  // busy thread (platform::stopWorkerQueuesForExit), rather than destroyed under them.
  (void)services_.release();
}

void HostShell::listenForUrls(const std::filesystem::path& socket) {
  std::string error;
  services_->url_handover = platform::UrlHandoverServer::listen(
      socket, [pages = services_->sign_in_pages.get()](const std::string& url) { pages->deliver(url); }, error);
  // Hosting works without it; only browser sign-in cannot come back.
  if (!services_->url_handover) std::fprintf(stderr, "kestrelvane: browser sign-in cannot return: %s\n", error.c_str());
}

std::vector<std::string> signInCallbackSchemes(const backend::ServiceConfig& config) {
  return {std::string(backend::ServiceConfig::kAppleCallbackScheme), config.googleCallbackScheme()};
}

void HostShell::subscribe() {
  subscriptions_.push_back(host_->state.subscribe([this](const std::string& line) { print_("status: " + line); }));
  subscriptions_.push_back(host_->invitation_url.subscribe([this](const std::optional<std::string>& url) {
    if (url) print_("invitation: " + *url);
  }));
  subscriptions_.push_back(host_->pending_peer.subscribe([this](const std::optional<std::string>& name) {
    if (name) print_("pairing request: " + *name + " (type \"approve\" or \"decline\")");
  }));
  subscriptions_.push_back(host_->error_message.subscribe([this](const std::optional<std::string>& text) {
    if (!text) return;
    print_("error: " + *text);
    if (*text == session::texts::kCouldNotStartLocalSharing) explainLocalSharingFailure();
  }));
  subscribeAccount();
}

// The sentence the sharing panel shows names no cause; the terminal and the log get it, as
// for the other start-up errors.
void HostShell::explainLocalSharingFailure() {
  const auto& address = services_->dependencies.peer_services.local_ipv4_address;
  std::string local;
  try {
    if (address) local = address();
  } catch (const std::exception&) {
    // No address: the check says so.
  }
  const auto problem = listeningPortProblem(local);
  if (!problem) return;
  platform::logError("shell", "local sharing cannot start: {}", *problem);
  std::fprintf(stderr, "kestrelvane: %s\n", problem->c_str());
}

void HostShell::subscribeAccount() {
  backend::AccountService& account = host_->account();
  // The user is assigned again at every token refresh; only a change is worth a line.
  subscriptions_.push_back(account.user.subscribe([this, last = std::string()](const std::optional<backend::AccountUser>& user) mutable {
    std::string line = user ? "account: signed in as " + user->uid + (user->email ? " <" + *user->email + ">" : std::string())
                            : "account: signed out";
    if (line != last) print_(line);
    last = std::move(line);
  }));
  subscriptions_.push_back(account.error_text.subscribe([this](const std::optional<std::string>& text) {
    if (text) print_("account error: " + *text);
  }));
  subscriptions_.push_back(account.deletion_code_prompt.subscribe([this, &account](const int&) {
    const auto& user = account.user.get();
    print_("account: enter the code sent to " + (user && user->email ? *user->email : std::string("your e-mail")) +
           " (deletion-code <code>)");
  }));
}

void HostShell::start() {
  print_("status: " + host_->state.get());
  host_->refreshDisplays();
  host_->startHosting();
}

bool HostShell::handleCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line == "approve" || line == "y") {
    host_->approvePendingRequest();
  } else if (line == "decline" || line == "n") {
    host_->declinePendingRequest();
  } else if (line == "invite") {
    host_->startHosting();
  } else if (line == "stop") {
    host_->stop(session::texts::kSharingStopped, false);
  } else if (line == "sign-in apple") {
    host_->account().signInWithAppleWeb();
  } else if (line == "sign-in google") {
    host_->account().signInWithGoogle();
  } else if (line == "sign-out") {
    host_->account().signOut();
  } else if (line == "delete-account") {
    host_->account().deleteAccount();
  } else if (line.rfind("deletion-code ", 0) == 0) {
    host_->account().confirmDeletion(std::string(line.substr(14)));
  } else if (line == "cancel-deletion") {
    host_->account().cancelDeletion();
  } else {
    return line.empty();
  }
  return true;
}

void HostShell::shutDown() {
  if (shut_down_) return;
  shut_down_ = true;
  host_->stop(session::texts::kSharingStopped, false);
  host_->prepareForTermination();
}

}  // namespace kv::shell
