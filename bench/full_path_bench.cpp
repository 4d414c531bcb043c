// The whole frame path at 1920x1080 and 60 fps: an X client draws on a private Xvfb screen,
// the host program (kestrelvane, its own process) captures, encodes and sends it over loopback,
// and a viewer in this process decodes it. Light content (a mostly still desktop) and heavy
// content (a text window scrolling 8 px a picture), drawn by ScreenPainter. Each picture
// carries its drawing time as a time code; the viewer reads it back from the decoded frame,
// which gives the glass-to-glass latency of every picture that arrived: from the moment the X
// server holds the drawing to the decoded frame on the viewer's main loop.
//
// Reports (figures only): achieved_fps (distinct pictures decoded per second), e2e_p50_ms,
// e2e_p99_ms, e2e_max_ms, pictures_drawn, pictures_seen, misread_codes (pictures whose time
// code did not read back as a recent time), host_cpu_percent (the host process,
// percent of one core), viewer_cpu_percent (this process: the viewer, without the drawing).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_host.h"
#include "screen_painter.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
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

using kv::bench::ScreenContent;

void BM_FullFramePath(benchmark::State& state) {
  if (!kv::bench::setUpViewerProcess(state, "kv_bench_full_path")) return;
  const auto content = static_cast<ScreenContent>(state.range(0));
  state.SetLabel(kv::bench::contentName(content));
  for (auto _ : state) {
    auto xvfb = kv::test_support::XvfbServer::start({kWidth, kHeight, {}});
    kv::bench::ScreenPainter painter(xvfb->displayName(), kWidth, kHeight, content);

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

    std::unordered_set<std::uint32_t> seen;
    std::vector<double> latencies;
    bool measuring = false;
    int misread = 0;
    session->on_change = [&] {
      const auto& frame = session->latestFrame();
      if (!frame || !frame->buffer || frame->buffer->width() != kWidth) return;
      const double now = kv::bench::realtimeMilliseconds();
      const std::uint32_t code = kv::bench::readTimeCode(frame->buffer->yPlane(), frame->buffer->yStride());
      if (!measuring || !seen.insert(code).second) return;
      const double latency = now - static_cast<double>(kv::bench::drawnMilliseconds(code, now));
      // A code read wrong (a damaged picture) stands for a time long ago.
      if (latency > kv::bench::kMisreadMilliseconds) {
        ++misread;
        return;
      }
      latencies.push_back(latency);
    };
    painter.start();
    if (!session->start(*host.invitation) || !spinUntil([&] { return host.asked; }, 20)) {
      state.SkipWithError("the viewer did not reach the host");
      return;
    }
    host.approve();
    if (!spinUntil([&] { return session->framesDecoded() > 0; }, 30)) {
      state.SkipWithError("no frames decoded");
      return;
    }

    // The painter draws at 60 pictures a second: warm up, then measure.
    spinUntil([] { return false; }, kWarmUpSeconds);
    measuring = true;
    const double measure_start = steadySeconds();
    const std::uint64_t drawn_start = painter.picturesDrawn();
    const double host_cpu_start = processCpuSeconds(static_cast<pid_t>(host.pid()));
    const double self_cpu_start = selfCpuSeconds() - painter.cpuSeconds();
    spinUntil([&] { return steadySeconds() - measure_start >= kMeasureSeconds; }, kMeasureSeconds + 1);
    const double wall = steadySeconds() - measure_start;
    const double host_cpu = processCpuSeconds(static_cast<pid_t>(host.pid())) - host_cpu_start;
    const double self_cpu = selfCpuSeconds() - painter.cpuSeconds() - self_cpu_start;
    const auto drawn_measured = static_cast<double>(painter.picturesDrawn() - drawn_start);
    painter.stop();
    measuring = false;

    std::sort(latencies.begin(), latencies.end());
    state.counters["achieved_fps"] = static_cast<double>(latencies.size()) / wall;
    state.counters["pictures_drawn"] = drawn_measured;
    state.counters["pictures_seen"] = static_cast<double>(latencies.size());
    if (!latencies.empty()) {
      state.counters["e2e_p50_ms"] = latencies[latencies.size() / 2];
      state.counters["e2e_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
      state.counters["e2e_max_ms"] = latencies.back();
    }
    state.counters["misread_codes"] = misread;
    state.counters["host_cpu_percent"] = 100.0 * host_cpu / wall;
    state.counters["viewer_cpu_percent"] = 100.0 * self_cpu / wall;

    session->stop();
    host.stop();
  }
}

BENCHMARK(BM_FullFramePath)
    ->ArgName("heavy")
    ->Arg(static_cast<int>(ScreenContent::light))
    ->Arg(static_cast<int>(ScreenContent::heavy))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
