// Many sessions in one host process: the host program (kestrelvane --headless, its own
// process) shares a private Xvfb screen on which a box keeps moving; a viewer in this process
// pairs, streams for a few seconds and quits, and the host is asked for the next invitation.
// A host that gives its memory back ends the 100th session where it ended the 10th.
//
// KV_BENCH_SESSIONS sets the number of sessions (100 by default).
//
// Reports (figures only): sessions, rss_idle_mb (before the first session), rss_after_10_mb,
// rss_after_last_mb, growth_10_to_last_mb (the host process's resident memory, each read two
// seconds after its session ended), threads_idle, threads_after, fds_idle, fds_after (seven
// seconds after the last session), late_endings (sessions whose end the host did not report
// within a second of the viewer quitting). KV_BENCH_VERBOSE prints each session's figures and
// the host's line.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"
#include "tools/viewer/viewer_link_peer.h"
#include "tools/viewer/viewer_session.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/peer/webrtc_peer.h"

#include <X11/Xlib.h>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kStreamSeconds = 3;

using kv::test_support::spinUntil;

struct ProcessFigures {
  double rss_mb = 0;
  int threads = 0;
  int fds = 0;
};

ProcessFigures figuresOf(qint64 pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
  }
  if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++figures.fds;
    }
    closedir(fds);
  }
  return figures;
}

void BM_ManySessionsInOneHost(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "kv_bench_session_memory";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  if (!kv::peer::GstMediaEngine::isAvailable()) {
    state.SkipWithError("GStreamer WebRTC elements are not installed");
    return;
  }
  const char* count_text = std::getenv("KV_BENCH_SESSIONS");
  const int sessions = count_text != nullptr ? std::max(10, std::atoi(count_text)) : 100;
  for (auto _ : state) {
    auto xvfb = kv::test_support::XvfbServer::start({kWidth, kHeight, {}});
    kv::test_support::X11TestClient painter(xvfb->displayName());
    Display* display = painter.display();
    const Window root = painter.root();
    GC gc = XCreateGC(display, root, 0, nullptr);
    int box = 0;
    const auto draw = [&] {
      XSetForeground(display, gc, 0x808080);
      XFillRectangle(display, root, gc, (box * 8) % (kWidth - 256), 200, 256, 256);
      ++box;
      XSetForeground(display, gc, 0x3050C0);
      XFillRectangle(display, root, gc, (box * 8) % (kWidth - 256), 200, 256, 256);
      XSync(display, False);
    };

    const auto work = std::filesystem::temp_directory_path() / ("kv-bench-" + kv::platform::Uuid::random().text());
    std::filesystem::create_directories(work);
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(xvfb->displayName()));
    environment.insert("KESTRELVANE_CONFIG_DIR", QString::fromStdString((work / "config").string()));
    environment.insert("KESTRELVANE_DATA_DIR", QString::fromStdString((work / "data").string()));
    environment.insert("KESTRELVANE_SECRET_BACKEND", "file");
    environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
    environment.insert("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");
    environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
    environment.insert("KV_IDENTITY_TOOLKIT_URL", "https://127.0.0.1:9/");
    environment.insert("KV_SECURE_TOKEN_URL", "https://127.0.0.1:9/");
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    std::string host_output;
    std::optional<std::string> invitation;
    bool asked = false;
    std::string last_status;
    QObject::connect(&host, &QProcess::readyReadStandardOutput, [&] {
      host_output += host.readAllStandardOutput().toStdString();
      for (std::size_t end; (end = host_output.find('\n')) != std::string::npos;) {
        const std::string line = host_output.substr(0, end);
        host_output.erase(0, end + 1);
        if (line.rfind("invitation: ", 0) == 0) invitation = line.substr(12);
        if (line.rfind("pairing request: ", 0) == 0) asked = true;
        if (line.rfind("status: ", 0) == 0) last_status = line.substr(8);
      }
    });
    host.start(QString(KV_HOST_BINARY), {"--headless"});
    if (!host.waitForStarted(10'000) || !spinUntil([&] { return invitation.has_value(); }, 20)) {
      state.SkipWithError("the host did not offer an invitation");
      return;
    }
    spinUntil([] { return false; }, 2);
    const ProcessFigures idle = figuresOf(host.processId());
    ProcessFigures after_10;
    ProcessFigures after_last;
    int late_endings = 0;  // sessions whose end the host did not notice within a second

    kv::platform::RunLoopQt loop;
    kv::platform::FakeSecretStore secrets;
    for (int session_index = 1; session_index <= sessions; ++session_index) {
      if (!invitation) {
        host.write("invite\n");
        if (!spinUntil([&] { return invitation.has_value(); }, 20)) {
          state.SkipWithError("the host offered no new invitation");
          return;
        }
      }
      kv::peer::PeerServices services;
      services.run_loop = &loop;
      services.secret_store = &secrets;
      kv::peer::QtSignallingNetwork::Options network;
      network.relay = {"wss://127.0.0.1:9", std::nullopt};
      services.network = std::make_shared<kv::peer::QtSignallingNetwork>(network);
      services.media = std::make_shared<kv::peer::GstMediaEngine>(kv::peer::GstMediaOptions{{"127.0.0.1"}, true});
      services.local_ipv4_address = [] { return std::string("127.0.0.1"); };
      services.device_name = [] { return std::string("Bench viewer"); };
      services.network_check = [](double, std::function<void(kv::signalling::NetworkReport)>) {};
      auto peer = kv::peer::WebRTCPeer::create(false, services);
      auto link = std::make_shared<kv::viewer::PeerViewerLink>(peer);
      auto session = kv::viewer::ViewerSession::create(loop, link, {}, [](const std::string&) {});
      asked = false;
      const std::string url = *std::exchange(invitation, std::nullopt);
      if (!session->start(url) || !spinUntil([&] { return asked; }, 20)) {
        state.SkipWithError("the viewer did not reach the host");
        return;
      }
      host.write("approve\n");
      if (!spinUntil([&] {
            draw();
            return session->framesDecoded() > 0;
          }, 30)) {
        state.SkipWithError("no frames decoded");
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      spinUntil([&] {
        draw();
        return std::chrono::steady_clock::now() - start > std::chrono::duration<double>(kStreamSeconds);
      }, kStreamSeconds + 5);
      session->stop();
      const auto stopped = std::chrono::steady_clock::now();
      const std::string status_before = last_status;
      spinUntil([&] { return session->isFinished(); }, 10);
      // The host's own line for the viewer's leaving, and how soon it came.
      const bool noticed = spinUntil([&] { return last_status != status_before; }, 10);
      const double noticed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
      if (!noticed || noticed_after > 1) ++late_endings;
      if (std::getenv("KV_BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "session %d: the host said \"%s\" %.2f s after the viewer quit\n", session_index,
                     last_status.c_str(), noticed_after);
      }
      session.reset();
      link.reset();
      peer.reset();
      spinUntil([] { return false; }, 2);
      const ProcessFigures figures = figuresOf(host.processId());
      if (session_index == 10) after_10 = figures;
      after_last = figures;
      if (std::getenv("KV_BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "session %d: host rss %.1f MB, %d threads, %d fds\n", session_index, figures.rss_mb,
                     figures.threads, figures.fds);
      }
    }
    // Threads and descriptors of the ended session may take a moment to go.
    spinUntil([] { return false; }, 5);
    const ProcessFigures settled = figuresOf(host.processId());
    state.counters["sessions"] = sessions;
    state.counters["late_endings"] = late_endings;
    state.counters["rss_idle_mb"] = idle.rss_mb;
    state.counters["rss_after_10_mb"] = after_10.rss_mb;
    state.counters["rss_after_last_mb"] = after_last.rss_mb;
    state.counters["growth_10_to_last_mb"] = after_last.rss_mb - after_10.rss_mb;
    state.counters["threads_idle"] = idle.threads;
    state.counters["threads_after"] = settled.threads;
    state.counters["fds_idle"] = idle.fds;
    state.counters["fds_after"] = settled.fds;

    host.terminate();
    host.waitForFinished(10'000);
    XFreeGC(display, gc);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }
}

BENCHMARK(BM_ManySessionsInOneHost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
