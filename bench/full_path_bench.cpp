// The whole frame path at 1920x1080 and 60 fps: an X client draws on a private Xvfb screen,
// the host program (kestrelvane, its own process) captures, encodes and sends it over loopback,
// and a viewer in this process decodes it. Each drawn picture carries its number in a row of
// black and white blocks; the viewer reads the number back from the decoded frame, which gives
// the glass-to-glass latency of every picture that arrived: from the moment the X server holds
// the drawing to the decoded frame on the viewer's main loop.
//
// Reports (figures only): achieved_fps (distinct pictures decoded per second), e2e_p50_ms,
// e2e_p99_ms, e2e_max_ms, pictures_drawn, pictures_seen, host_cpu_percent (the host process,
// percent of one core), viewer_cpu_percent (this process: drawing and the viewer).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

#include <X11/Xlib.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 60;
constexpr int kBits = 12;
constexpr int kBlock = 48;
constexpr double kWarmUpSeconds = 3;
constexpr double kMeasureSeconds = 10;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stod(field);
    if (index == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using kv::test_support::spinUntil;

// Draws picture `number`: its bits as blocks along the top edge and a box that moves.
void drawPicture(Display* display, Window root, GC gc, int number) {
  const unsigned long black = BlackPixel(display, DefaultScreen(display));
  const unsigned long white = WhitePixel(display, DefaultScreen(display));
  for (int bit = 0; bit < kBits; ++bit) {
    XSetForeground(display, gc, (number >> bit) & 1 ? white : black);
    XFillRectangle(display, root, gc, bit * kBlock, 0, kBlock, kBlock);
  }
  const int previous_x = ((number - 1) * 8) % (kWidth - 256);
  const int x = (number * 8) % (kWidth - 256);
  XSetForeground(display, gc, 0x808080);
  XFillRectangle(display, root, gc, previous_x, 400, 256, 256);
  XSetForeground(display, gc, 0x3050C0);
  XFillRectangle(display, root, gc, x, 400, 256, 256);
  XSync(display, False);
}

// The number in a decoded frame, read from the luma at the blocks' centres.
int readPicture(const kv::platform::PixelBuffer& frame) {
  int number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int x = bit * kBlock + kBlock / 2;
    const int y = kBlock / 2;
    if (frame.yPlane()[static_cast<std::size_t>(y) * frame.yStride() + x] > 128) number |= 1 << bit;
  }
  return number;
}

void BM_FullFramePath(benchmark::State& state) {
  if (!kv::bench::setUpViewerProcess(state, "kv_bench_full_path")) return;
  for (auto _ : state) {
    auto xvfb = kv::test_support::XvfbServer::start({kWidth, kHeight, {}});
    kv::test_support::X11TestClient painter(xvfb->displayName());
    Display* display = painter.display();
    const Window root = painter.root();
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0x808080);
    XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
    drawPicture(display, root, gc, 0);

    // The host program, on that screen, with every service call kept on loopback.
    kv::bench::BenchHost host(xvfb->displayName());
    if (!host.start()) {
      state.SkipWithError("the host did not offer an invitation");
      return;
    }

    // The viewer, in this process.
    kv::platform::RunLoopQt loop;
    kv::platform::FakeSecretStore secrets;
    kv::bench::BenchViewer viewer(loop, secrets);
    const auto& session = viewer.session;

    std::vector<double> drawn_at(1 << kBits, 0);
    std::vector<char> seen(1 << kBits, 0);
    std::vector<double> latencies;
    bool measuring = false;
    int seen_count = 0;
    session->on_change = [&] {
      const auto& frame = session->latestFrame();
      if (!frame || !frame->buffer || frame->buffer->width() != kWidth) return;
      const int number = readPicture(*frame->buffer);
      if (seen[number] || drawn_at[number] == 0) return;
      seen[number] = 1;
      if (!measuring) return;
      ++seen_count;
      latencies.push_back((steadySeconds() - drawn_at[number]) * 1000);
    };
    if (!session->start(*host.invitation) || !spinUntil([&] { return host.asked; }, 20)) {
      state.SkipWithError("the viewer did not reach the host");
      return;
    }
    host.approve();
    if (!spinUntil([&] { return session->framesDecoded() > 0; }, 30)) {
      state.SkipWithError("no frames decoded");
      return;
    }

    // Draw at 60 pictures a second: warm up, then measure.
    int number = 1;
    int drawn_measured = 0;
    const double start = steadySeconds();
    double measure_start = 0, host_cpu_start = 0, self_cpu_start = 0;
    while (true) {
      const double now = steadySeconds();
      const double elapsed = now - start;
      if (!measuring && elapsed >= kWarmUpSeconds) {
        measuring = true;
        measure_start = now;
        host_cpu_start = processCpuSeconds(static_cast<pid_t>(host.pid()));
        self_cpu_start = selfCpuSeconds();
      }
      if (measuring && now - measure_start >= kMeasureSeconds) break;
      const int index = number % (1 << kBits);
      drawPicture(display, root, gc, index);
      drawn_at[index] = steadySeconds();
      seen[index] = 0;
      if (measuring) ++drawn_measured;
      ++number;
      const double next = start + static_cast<double>(number) / kRate;
      spinUntil([&] { return steadySeconds() >= next; }, 1);
    }
    const double wall = steadySeconds() - measure_start;
    const double host_cpu = processCpuSeconds(static_cast<pid_t>(host.pid())) - host_cpu_start;
    const double self_cpu = selfCpuSeconds() - self_cpu_start;
    spinUntil([] { return false; }, 0.3);  // the last pictures in flight

    std::sort(latencies.begin(), latencies.end());
    state.counters["achieved_fps"] = static_cast<double>(seen_count) / wall;
    state.counters["pictures_drawn"] = drawn_measured;
    state.counters["pictures_seen"] = seen_count;
    if (!latencies.empty()) {
      state.counters["e2e_p50_ms"] = latencies[latencies.size() / 2];
      state.counters["e2e_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
      state.counters["e2e_max_ms"] = latencies.back();
    }
    state.counters["host_cpu_percent"] = 100.0 * host_cpu / wall;
    state.counters["viewer_cpu_percent"] = 100.0 * self_cpu / wall;

    session->stop();
    host.stop();
    XFreeGC(display, gc);
  }
}

BENCHMARK(BM_FullFramePath)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
