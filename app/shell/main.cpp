// The host program. With a display it opens the main window "Kestrelvane" (and a tray entry
// where the desktop has a tray). With --headless it shares the X display named by DISPLAY
// without a window: it prints the session's status lines and each invitation URL on standard
// output and takes "approve", "decline", "invite" and "stop" on standard input. Both run until
// SIGTERM, SIGINT or SIGHUP (or, with the window, the tray's Quit), after which the session is
// ended with "Sharing stopped" and local input and pointer are put back.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/interface/kit.h"
#include "app/shell/crash_reporting_setup.h"
#include "app/shell/desktop_app.h"
#include "app/shell/host_shell.h"
#include "app/shell/install_location.h"
#include "app/shell/self_relaunch.h"
#include "app/shell/startup_checks.h"
#include "app/shell/update_controller_feed.h"
#include "platform/atomic_file.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/log_glib.h"
#include "platform/log_qt.h"
#include "platform/own_directory.h"
#include "platform/run_loop_qt.h"
#include "platform/termination_signals.h"
#include "platform/url_handover.h"
#include "platform/user_directories.h"
#include "platform/worker_queue_exit.h"

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int runHeadless(int argc, char** argv, const char* display);
int runWindow(int argc, char** argv, const char* display);

// The status the program ends with, set before the objects of a start go.
std::atomic<int> program_status{0};

// The program's end begins with a termination signal (HostShell), the quit, or any way out of a
// start once the host's services are open: from then on the shell's work, its session's queues
// and the reporting stop all end within one time limit, and what has no bound of its own (the
// toolkit's end, the static objects') is cut a moment after it, with the program's status.
constexpr double kEndGraceSeconds = 2;
void beginTheEnd() { kv::platform::beginProcessExit(kv::shell::HostShell::kWorkStopSeconds); }
// Begins the end on every way out of the scope; a way out other than the last (`ended`) is a
// start that failed.
struct EndBeginsOnScopeExit {
  ~EndBeginsOnScopeExit() {
    if (!ended) program_status = 1;
    beginTheEnd();
  }
  bool ended = false;
};

// One running program per data folder. A second start on the same folder (an autostart and a
// click) ends here, before it touches anything the running one uses: its identity key and
// settings, the virtual display it made for a viewer, the windows it moved. `refused` tells
// that case. A lock that cannot be taken for another reason (what stands in the way of the lock
// file is set aside first) ends the start too, since nothing else would keep two runs apart:
// `unheld` gets its sentence, given once the start-up checks have had their say about the
// data folder.
std::unique_ptr<kv::platform::InstanceLock> holdDataFolder(bool& refused, std::string& unheld) {
  refused = false;
  unheld.clear();
  const std::filesystem::path folder = kv::platform::programDataDirectory();
  if (folder.empty()) return nullptr;
  const std::filesystem::path file = folder / "instance.lock";
  // Made with its parents as the system makes them, a link the person put at its name followed,
  // and held open for the whole run by the lock.
  auto taken = kv::platform::InstanceLock::take(kv::platform::OwnDirectory::make(folder, {}), file.filename());
  if (taken.lock) return std::move(taken.lock);
  if (taken.error == EWOULDBLOCK) {
    refused = true;
    const std::string holder = taken.holder > 0 ? " (process " + std::to_string(taken.holder) + ")" : "";
    std::fprintf(stderr, "kestrelvane: Kestrelvane is already running with the data folder %s%s; it keeps sharing, "
                 "and this start ends.\n", folder.c_str(), holder.c_str());
    return nullptr;
  }
  unheld = "the data folder's lock " + file.string() + " cannot be taken (" +
           kv::platform::fileErrorText(taken.error) + "); this start ends.";
  return nullptr;
}

// Passes the command lines typed on standard input to `shell` until the input ends.
std::unique_ptr<QSocketNotifier> readCommands(kv::shell::HostShell& shell) {
  auto commands = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(commands.get(), &QSocketNotifier::activated,
                   [&shell, notifier = commands.get(), pending = std::string()]() mutable {
                     char chunk[1024];
                     const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                     if (got <= 0) {
                       notifier->setEnabled(false);  // no more commands; keep hosting
                       return;
                     }
                     pending.append(chunk, static_cast<std::size_t>(got));
                     for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                       const std::string line = pending.substr(0, end);
                       pending.erase(0, end + 1);
                       if (!shell.handleCommand(line)) printLine("error: unknown command \"" + line + "\"");
                     }
                   });
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread takes the hold: a termination signal sent while
  // the program starts waits for the host, which ends the program in order (its writes finished)
  // however early the signal came.
  kv::platform::holdTerminationSignals();
  // GLib's and Qt's own messages go to the host's log, with its own lines.
  kv::platform::routeGLibLogs();
  kv::platform::routeQtMessages();
  // The desktop starts a second instance with a sign-in callback URL: hand it over and end.
  if (argc == 3 && std::string(argv[1]) == "--open-url") {
    QCoreApplication app(argc, argv);
    std::string error;
    if (kv::platform::handOverUrl(kv::platform::urlHandoverSocketPath(), argv[2], error)) return 0;
    std::fprintf(stderr, "kestrelvane: %s\n", error.c_str());
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--url-schemes") {
    for (const auto& scheme : kv::shell::signInCallbackSchemes(kv::backend::ServiceConfig::fromEnvironment()))
      printLine(scheme);
    return 0;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::puts(
          "usage: kestrelvane                (the main window on the X display named by DISPLAY)\n"
          "       kestrelvane --headless     (no window: status lines and commands on the terminal)\n"
          "       kestrelvane --open-url URL   (hands a sign-in callback URL to the running host)\n"
          "       kestrelvane --url-schemes    (the URL schemes of those callbacks)\n\n"
          "Shares the X display named by DISPLAY with a Kestrelvane viewer. Prints the status lines\n"
          "(\"status: ...\"), each invitation URL (\"invitation: kestrelvane://pair?...\") and waiting\n"
          "pairing requests, and takes commands on standard input: approve, decline, invite (a new\n"
          "invitation), stop, sign-in apple, sign-in google, sign-out, delete-account, deletion-code\n"
          "CODE, cancel-deletion. --headless starts hosting at once; the window waits for \"invite\".\n"
          "Ends on SIGTERM, SIGINT or SIGHUP.\n\n"
          "Environment: KV_SIGNALING_BASE_URL, KV_SERVICE_CA_FILE, KV_STUN_SERVERS (service and\n"
          "relay), KV_MEDIA_LOCAL_ADDRESSES (addresses ICE gathers on), KV_APPLE_AUTH_URL,\n"
          "KV_APPLE_CLIENT_ID, KV_GOOGLE_AUTH_URL, KV_GOOGLE_TOKEN_URL, KV_GOOGLE_CLIENT_ID (browser\n"
          "sign-in), KV_URL_OPENER (the program that opens sign-in pages; default xdg-open),\n"
          "KV_UPDATE_FEED_URL (the release feed; \"none\" turns update checks off), KV_RESOURCES_DIR\n"
          "(the interface's fonts and symbols; default: resources beside the program).\n"
          "Browser sign-in returns through scripts/register-url-handler's registration.");
      return 0;
    }
    std::fprintf(stderr, "kestrelvane: unknown argument %s (see --help)\n", arg.c_str());
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    std::fputs("kestrelvane: no X display (DISPLAY is not set); scripts/run-host starts a virtual one\n", stderr);
    return 1;
  }
  // Before the toolkit connects: it ends the process when the display refuses it.
  if (const auto problem = kv::shell::displayProblem(display)) {
    std::fprintf(stderr, "kestrelvane: %s\n", problem->c_str());
    return 1;
  }
  kv::platform::endProcessPastExitDeadline(kEndGraceSeconds, [] { return program_status.load(); });
  const int status = headless ? runHeadless(argc, argv, display) : runWindow(argc, argv, display);
  program_status = status;
  // Every way out of a start that may have begun crash reporting passes here.
  kv::shell::stopCrashReporting(status);
  return status;
}

namespace {

int runWindow(int argc, char** argv, const char* display) {
  // As started: QApplication takes its own arguments out of argv.
  const std::vector<std::string> arguments(argv, argv + argc);
  QQuickStyle::setStyle("Basic");
  QApplication app(argc, argv);
  app.setApplicationName("Kestrelvane");
  kv::ui::registerAppFonts(kv::ui::appResourcesDir());
  QApplication::setFont(QFont(kv::ui::kFallbackFamily));
  // A portable copy run from elsewhere moves itself into ~/Applications and starts from there.
  {
    kv::shell::InstallLocation location{kv::platform::homeDirectory(),
                                        QCoreApplication::applicationDirPath().toStdString()};
    kv::shell::InstallFilesLinux files;
    kv::shell::InstallProcessesLinux processes;
    kv::shell::InstallDialogsQt dialogs;
    kv::shell::InstallLauncherQt launcher;
    if (kv::shell::moveToApplicationsIfNeeded(location, files, processes, dialogs, launcher) !=
        kv::shell::MoveOutcome::stay) {
      return 0;
    }
  }
  bool refused = false;
  std::string unheld;
  const auto instance = holdDataFolder(refused, unheld);
  if (refused) return 1;
  kv::shell::startCrashReporting(kv::ui::appResourcesDir());

  kv::platform::RunLoopQt loop;
  kv::shell::DesktopApp::Options options;
  options.shell.display_name = display;
  options.shell.instance_lock = instance.get();
  options.shell.watch_termination_signals = true;
  options.shell.watch_session_activity = true;
  options.resources = kv::ui::appResourcesDir();
  options.feed_url = kv::shell::FeedUpdateController::feedUrl(options.shell.service_config);
  std::string error;
  auto desktop = kv::shell::DesktopApp::open(loop, options, printLine, error);
  if (!desktop) {
    std::fprintf(stderr, "kestrelvane: %s\n", error.c_str());
    return 1;
  }
  EndBeginsOnScopeExit end_begins;
  if (!unheld.empty()) {
    std::fprintf(stderr, "kestrelvane: %s\n", unheld.c_str());
    return 1;
  }
  desktop->on_quit = [&loop] { loop.post([] { QCoreApplication::quit(); }); };
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] { desktop->shutDown(); });
  // The terminal's commands work beside the window ("invite" starts hosting).
  const auto commands = readCommands(desktop->shell());
  desktop->start();
  app.exec();
  end_begins.ended = true;
  beginTheEnd();
  desktop->shutDown();
  desktop.reset();
  if (kv::shell::SelfRelaunch::isRequested()) {
    std::string relaunch_error;
    kv::shell::SelfRelaunch::replaceWithFreshStart(arguments, relaunch_error);
    std::fprintf(stderr, "kestrelvane: could not start again: %s\n", relaunch_error.c_str());
    return 1;
  }
  return 0;
}

int runHeadless(int argc, char** argv, const char* display) {
  // A GUI application: the in-use overlay covers the screens with windows of ours.
  QGuiApplication app(argc, argv);
  bool refused = false;
  std::string unheld;
  const auto instance = holdDataFolder(refused, unheld);
  if (refused) return 1;
  kv::shell::startCrashReporting(kv::ui::appResourcesDir());
  kv::platform::RunLoopQt loop;
  kv::shell::HostShell::Options options;
  options.display_name = display;
  options.instance_lock = instance.get();
  options.watch_termination_signals = true;
  options.watch_session_activity = true;
  std::string error;
  auto shell = kv::shell::HostShell::open(loop, options, printLine, error);
  if (!shell) {
    std::fprintf(stderr, "kestrelvane: %s\n", error.c_str());
    return 1;
  }
  EndBeginsOnScopeExit end_begins;
  if (!unheld.empty()) {
    std::fprintf(stderr, "kestrelvane: %s\n", unheld.c_str());
    return 1;
  }
  shell->on_quit = [&loop] { loop.post([] { QCoreApplication::quit(); }); };

  const auto commands = readCommands(*shell);

  shell->start();
  app.exec();
  end_begins.ended = true;
  beginTheEnd();
  shell->shutDown();
  shell.reset();
  return 0;
}

}  // namespace
