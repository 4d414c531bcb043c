// kestrelvane-viewer: the other end of a hosting session, on the command line. Pairs with a
// host from its invitation URL, decodes the screen video and reports on standard output, saves
// frames and sends input from a small script. See --help.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/run_loop_qt.h"
#include "platform/secret_store_file.h"
#include "platform/termination_signals.h"
#include "platform/user_directories.h"
#include "platform/worker_queue_exit.h"
#include "tools/viewer/script_runner.h"
#include "tools/viewer/viewer_link_peer.h"
#include "tools/viewer/viewer_session.h"
#include "transport/peer/device_name.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/peer_services.h"
#include "transport/peer/webrtc_peer.h"

namespace {

constexpr const char* kUsage = R"(usage: kestrelvane-viewer [options] INVITATION_URL

Pairs with a Kestrelvane host from its invitation URL (kestrelvane://pair?...), receives and
decodes its screen, and prints one line per event on standard output:
  status: <the connection's status line>      authenticated: <session epoch>
  geometry: <W>x<H> revision <N>              frame: <W>x<H> (first frame, size changes)
  points: <X>,<Y> <W>x<H> scale <S>           (after each geometry: the shared display in points)
  fps: <rate> frames: <total>                 latency: rtt_ms=.. decode_ms=.. jitter_buffer_ms=..
  input: <what was sent>                      saved: <path> <W>x<H>
  display: id=<id> current_mode=<id> original_mode=<id> modes=<n> stream_scale=<scale>
           supports_dynamic=<yes|no> dynamic=<W>x<H>:<size>:<screens>|none  (each display state)
  displays: <id>:<W>x<H>[:main] ...           (after it: the displays offered, in points)
  request: display <action>                   (a display request sent)
  disconnected                                error: <what went wrong>

Options:
  --relay            connect through the relay only (no local network attempt)
  --script FILE      run the commands in FILE ("-": standard input, line by line)
  --no-control       do not take the input lease by itself (the host then ends the session
                     after 10 seconds unless the script takes it)
  --name NAME        the name the host shows for this viewer
  --timeout SECONDS  exit with status 1 when the script has not finished by then
  --data-dir DIR     where the viewer keeps its identity key
                     (default: $XDG_DATA_HOME/kestrelvane-viewer or ~/.local/share/kestrelvane-viewer)
  --help             this text

Script commands, one a line ('#' starts a comment):
  lease                     take the input lease (the viewer takes it by itself unless --no-control)
  move X Y                  pointer to pixel (X, Y) of the shared display
  click X Y [BUTTON] [N]    click at (X, Y); BUTTON left (default), right or middle; N 1..3
  key KEY [MODIFIER...]     press and release a key: a..z, 0..9, return, tab, space, delete,
                            escape, left, right, up, down, f1..f12 or a numeric key code;
                            modifiers shift, control, option, command
  text TEXT...              type the rest of the line
  wait-frames N             wait until N frames have been decoded in all
  sleep SECONDS             wait
  save PATH                 save the next decoded frame as PNG
  display ACTION [ARGS...]  ask the host to change its display; ACTION and its arguments:
                              set_mode MODE_ID          match_viewer W H      restore
                              set_stream_scale standard|balanced|native   set_display ID
                              set_dynamic W H larger_text|standard|more_space
                                          beside_mac|only_this [phone|tablet]
                              end_dynamic               hold_dynamic SECONDS
                            (W H: this viewer's screen in points)
  quit                      end the session and exit
Input and display commands wait until the session is connected and the host has sent its
geometry.

Exit status: 0 when a session was set up and the script (if any) ran to its end; 1 when pairing
or the connection failed, the script could not finish or the timeout passed; 2 for bad usage.

Environment: KV_SIGNALING_BASE_URL, KV_SERVICE_CA_FILE (relay service and its CA),
KV_STUN_SERVERS (network check), KV_MEDIA_LOCAL_ADDRESSES (addresses ICE gathers on).
)";

struct Arguments {
  std::string url;
  bool relay_only = false;
  std::optional<std::string> script;
  bool take_control = true;
  std::optional<std::string> name;
  std::optional<double> timeout;
  std::optional<std::string> data_dir;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--relay") {
      args.relay_only = true;
    } else if (arg == "--no-control") {
      args.take_control = false;
    } else if (arg == "--script" || arg == "--name" || arg == "--timeout" || arg == "--data-dir") {
      const auto v = value();
      if (!v) return std::nullopt;
      if (arg == "--script") args.script = *v;
      if (arg == "--name") args.name = *v;
      if (arg == "--data-dir") args.data_dir = *v;
      if (arg == "--timeout") {
        char* end = nullptr;
        const double seconds = std::strtod(v->c_str(), &end);
        if (end == v->c_str() || *end != '\0' || !(seconds > 0)) return std::nullopt;
        args.timeout = seconds;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return std::nullopt;
    } else if (args.url.empty()) {
      args.url = arg;
    } else {
      return std::nullopt;
    }
  }
  if (args.url.empty()) return std::nullopt;
  return args;
}

std::filesystem::path dataDirectory(const Arguments& args) {
  if (args.data_dir) return *args.data_dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "kestrelvane-viewer";
  const auto home = kv::platform::homeDirectory();
  if (home.empty()) return std::filesystem::temp_directory_path() / "kestrelvane-viewer";
  return home / ".local" / "share" / "kestrelvane-viewer";
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parseArguments(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const auto missing = kv::peer::GstMediaEngine::missing()) {
    std::fprintf(stderr, "error: %s\n", missing->c_str());
    return 1;
  }

  std::optional<std::vector<kv::viewer::ScriptCommand>> script_file;
  if (args->script && *args->script != "-") {
    std::ifstream in(*args->script);
    if (!in) {
      std::fprintf(stderr, "error: cannot read %s\n", args->script->c_str());
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    script_file = kv::viewer::parseScript(text.str(), error);
    if (!script_file) {
      std::fprintf(stderr, "error: %s: %s\n", args->script->c_str(), error.c_str());
      return 2;
    }
  }

  QCoreApplication app(argc, argv);
  kv::platform::RunLoopQt loop;

  // The viewer keeps an identity of its own, apart from a host's on the same machine.
  kv::platform::SecretStoreFile secrets(dataDirectory(*args) / "secrets");
  kv::peer::PeerServices services = kv::peer::PeerServices::system(loop);
  services.secret_store = &secrets;
  services.media = std::make_shared<kv::peer::GstMediaEngine>();
  const std::string name = args->name.value_or(kv::peer::localDeviceName() + " viewer");
  services.device_name = [name] { return name; };

  auto peer = kv::peer::WebRTCPeer::create(false, services);
  auto link = std::make_shared<kv::viewer::PeerViewerLink>(peer);
  kv::viewer::ViewerSession::Options options;
  if (args->relay_only) options.lan_reachable = false;
  options.take_control = args->take_control;
  auto session = kv::viewer::ViewerSession::create(loop, link, options, printLine);

  std::shared_ptr<kv::viewer::ScriptRunner> runner;
  if (args->script) runner = kv::viewer::ScriptRunner::create(loop, session);

  int exit_code = 1;
  session->on_change = [&runner] {
    if (runner) runner->poke();
  };
  session->on_finished = [&](bool was_authenticated) {
    const bool script_done = !runner || runner->isDone();
    if (runner && !script_done) printLine("error: the session ended before the script finished");
    exit_code = was_authenticated && script_done ? 0 : 1;
    loop.post([] { QCoreApplication::quit(); });
  };

  // A script on standard input is read line by line as it comes, so it can be typed.
  std::unique_ptr<QSocketNotifier> stdin_notifier;
  std::string stdin_buffer;
  if (runner && script_file) {
    for (const auto& command : *script_file) runner->append(command);
    runner->close();
  } else if (runner) {
    stdin_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(stdin_notifier.get(), &QSocketNotifier::activated, [&] {
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got > 0) stdin_buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = stdin_buffer.find('\n')) != std::string::npos || (got <= 0 && !stdin_buffer.empty())) {
        const std::string line = end == std::string::npos ? stdin_buffer : stdin_buffer.substr(0, end);
        stdin_buffer.erase(0, end == std::string::npos ? stdin_buffer.size() : end + 1);
        const auto parsed = kv::viewer::parseScriptLine(line);
        if (parsed.error) printLine("error: script: " + *parsed.error);
        if (parsed.command) runner->append(*parsed.command);
      }
      if (got <= 0) {
        stdin_notifier->setEnabled(false);
        runner->close();
        runner->poke();
      }
    });
  }

  kv::platform::TerminationSignals termination(loop, [&](int) { session->stop(); });
  kv::platform::ScheduledTask timeout_task;
  if (args->timeout) {
    timeout_task = loop.schedule(*args->timeout, [&] {
      printLine("error: timed out");
      session->on_finished = nullptr;
      exit_code = 1;
      session->stop();
      QCoreApplication::quit();
    });
  }

  if (!session->start(args->url)) return 1;
  app.exec();
  stdin_notifier.reset();
  runner.reset();
  session.reset();
  link.reset();
  peer->disconnect();
  // The closed session's pipeline stops on its queue: its streaming threads end before the
  // process's exit frees the libraries' state.
  if (!kv::platform::stopWorkerQueuesForExit(10)) {
    std::fputs("kestrelvane-viewer: the session's threads are still busy after 10 s\n", stderr);
  }
  return exit_code;
}
