// Many sessions in one host process: the host program (kestrelvane --headless, its own
// process) shares a private Xvfb screen on which a box keeps moving; a viewer in this process
// pairs, streams for a few seconds and quits, and the host is asked for the next invitation.
// A host that gives its memory back ends the 100th session where it ended the 10th.
//
// KV_BENCH_SESSIONS sets the number of sessions (100 by default).
//
// Reports (figures only): sessions, rss_idle_mb (before the first session), rss_after_10_mb,
// rss_after_last_mb, growth_10_to_last_mb (the host process's resident memory, each read two
// seconds after its session ended), threads_idle, threads_after_first (16 s after the first
// session, once GLib's idle pooled threads ended: what a process keeps once it has streamed, such
// as GStreamer's clock thread), threads_after, fds_idle, fds_after (once the last session's
// threads have gone, 16 s at most), late_endings (sessions whose end the host did not
// report within a second of the viewer quitting). KV_BENCH_VERBOSE prints each session's figures
// and the host's line.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_host.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

#include <X11/Xlib.h>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kStreamSeconds = 3;
constexpr double kPoolIdleSeconds = 16;  // GLib ends a pooled thread idle for 15 s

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
  if (!kv::bench::setUpViewerProcess(state, "kv_bench_session_memory")) return;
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

    kv::bench::BenchHost host(xvfb->displayName());
    if (!host.start()) {
      state.SkipWithError("the host did not offer an invitation");
      return;
    }
    spinUntil([] { return false; }, 2);
    const ProcessFigures idle = figuresOf(host.pid());
    ProcessFigures after_first;
    ProcessFigures after_10;
    ProcessFigures after_last;
    int late_endings = 0;  // sessions whose end the host did not notice within a second

    kv::platform::RunLoopQt loop;
    kv::platform::FakeSecretStore secrets;
    for (int session_index = 1; session_index <= sessions; ++session_index) {
      if (!host.invitation && !host.invite()) {
        state.SkipWithError("the host offered no new invitation");
        return;
      }
      auto viewer = std::make_unique<kv::bench::BenchViewer>(loop, secrets);
      const auto& session = viewer->session;
      host.asked = false;
      const std::string url = *std::exchange(host.invitation, std::nullopt);
      if (!session->start(url) || !spinUntil([&] { return host.asked; }, 20)) {
        state.SkipWithError("the viewer did not reach the host");
        return;
      }
      host.approve();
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
      const std::string status_before = host.last_status;
      spinUntil([&] { return session->isFinished(); }, 10);
      // The host's own line for the viewer's leaving, and how soon it came.
      const bool noticed = spinUntil([&] { return host.last_status != status_before; }, 10);
      const double noticed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
      if (!noticed || noticed_after > 1) ++late_endings;
      if (std::getenv("KV_BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "session %d: the host said \"%s\" %.2f s after the viewer quit\n", session_index,
                     host.last_status.c_str(), noticed_after);
      }
      viewer.reset();
      spinUntil([] { return false; }, 2);
      const ProcessFigures figures = figuresOf(host.pid());
      if (session_index == 1) {
        // Once GLib's idle pooled threads have ended (15 s), what is left stays for the process.
        spinUntil([] { return false; }, kPoolIdleSeconds);
        after_first = figuresOf(host.pid());
      }
      if (session_index == 10) after_10 = figures;
      after_last = figures;
      if (std::getenv("KV_BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "session %d: host rss %.1f MB, %d threads, %d fds\n", session_index, figures.rss_mb,
                     figures.threads, figures.fds);
      }
    }
    // Threads and descriptors of the ended session may take a moment to go.
    spinUntil([&] { return figuresOf(host.pid()).threads <= after_first.threads; }, kPoolIdleSeconds);
    const ProcessFigures settled = figuresOf(host.pid());
    state.counters["sessions"] = sessions;
    state.counters["late_endings"] = late_endings;
    state.counters["rss_idle_mb"] = idle.rss_mb;
    state.counters["rss_after_10_mb"] = after_10.rss_mb;
    state.counters["rss_after_last_mb"] = after_last.rss_mb;
    state.counters["growth_10_to_last_mb"] = after_last.rss_mb - after_10.rss_mb;
    state.counters["threads_idle"] = idle.threads;
    state.counters["threads_after_first"] = after_first.threads;
    state.counters["threads_after"] = settled.threads;
    state.counters["fds_idle"] = idle.fds;
    state.counters["fds_after"] = settled.fds;

    host.stop();
    XFreeGC(display, gc);
  }
}

BENCHMARK(BM_ManySessionsInOneHost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
