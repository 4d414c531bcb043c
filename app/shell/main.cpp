// The host program: shares the X display named by DISPLAY, prints the session's status lines
// and each invitation URL on standard output, takes "approve", "decline", "invite" and "stop"
// on standard input, and runs until SIGTERM, SIGINT or SIGHUP, after which the session is
// ended and local input and pointer are put back.

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/shell/host_shell.h"
#include "platform/run_loop_qt.h"
#include "platform/url_handover.h"

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::puts(
          "usage: kestrelvane\n"
          "       kestrelvane --open-url URL   (hands a sign-in callback URL to the running host)\n"
          "       kestrelvane --url-schemes    (the URL schemes of those callbacks)\n\n"
          "Shares the X display named by DISPLAY with a Kestrelvane viewer. Prints the status lines\n"
          "(\"status: ...\"), each invitation URL (\"invitation: kestrelvane://pair?...\") and waiting\n"
          "pairing requests. Commands on standard input: approve, decline, invite (a new invitation),\n"
          "stop, sign-in apple, sign-in google, sign-out, delete-account, deletion-code CODE,\n"
          "cancel-deletion. Ends on SIGTERM, SIGINT or SIGHUP.\n\n"
          "Environment: KV_SIGNALING_BASE_URL, KV_SERVICE_CA_FILE, KV_STUN_SERVERS (service and\n"
          "relay), KV_MEDIA_LOCAL_ADDRESSES (addresses ICE gathers on), KV_APPLE_AUTH_URL,\n"
          "KV_APPLE_CLIENT_ID, KV_GOOGLE_AUTH_URL, KV_GOOGLE_TOKEN_URL, KV_GOOGLE_CLIENT_ID (browser\n"
          "sign-in), KV_URL_OPENER (the program that opens sign-in pages; default xdg-open).\n"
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

  // A GUI application: the in-use overlay covers the screens with windows of ours.
  QGuiApplication app(argc, argv);
  kv::platform::RunLoopQt loop;
  kv::shell::HostShell::Options options;
  options.display_name = display;
  options.watch_termination_signals = true;
  options.watch_session_activity = true;
  std::string error;
  auto shell = kv::shell::HostShell::open(loop, options, printLine, error);
  if (!shell) {
    std::fprintf(stderr, "kestrelvane: %s\n", error.c_str());
    return 1;
  }
  shell->on_quit = [&loop] { loop.post([] { QCoreApplication::quit(); }); };

  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char chunk[1024];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
      commands.setEnabled(false);  // no more commands; keep hosting
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!shell->handleCommand(line)) printLine("error: unknown command \"" + line + "\"");
    }
  });

  shell->start();
  app.exec();
  shell->shutDown();
  shell.reset();
  return 0;
}
