// Screen capture on Xvfb: the cost of one grab and conversion, and capture paced at 60 and
// 120 fps with the picture changing all the time: achieved frame rate, CPU, and frames the
// mailbox drops while the main thread stalls for 100 ms. Figures only; nothing is asserted.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/machine/capture_source_x11.h"
#include "app/machine/capture_stream_x11.h"
#include "app/machine/display_capture.h"
#include "app/machine/frame_converter.h"
#include "platform/manual_run_loop.h"
#include "testing/xvfb_server.h"

namespace {

using kv::test_support::XvfbServer;

// One server per screen size, kept for the whole run.
XvfbServer& serverFor(int width, int height) {
  static std::map<std::pair<int, int>, std::unique_ptr<XvfbServer>> servers;
  auto& server = servers[{width, height}];
  if (!server) server = XvfbServer::start({width, height, {}});
  return *server;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds another process has used (utime + stime from /proc).
double otherProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Keeps the screen changing more often than any capture rate: a small square drawn at a new
// place about 500 times a second. Small, so that the X server spends its time on our grabs
// rather than on drawing; any change makes the capture grab the whole display.
class Animator {
 public:
  Animator(const std::string& display_name, int width, int height) {
    display_ = XOpenDisplay(display_name.c_str());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    thread_ = std::thread([this, width, height] {
      GC gc = XCreateGC(display_, window_, 0, nullptr);
      unsigned long colour = 0x102030;
      int step = 0;
      while (!stop_) {
        colour = (colour * 1103515245 + 12345) & 0xffffff;
        XSetForeground(display_, gc, colour);
        const int x = (step * 97) % (width - 64);
        const int y = (step * 53) % (height - 64);
        ++step;
        XFillRectangle(display_, window_, gc, x, y, 64, 64);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
      }
      cpu_seconds_ = threadCpuSeconds();
      XFreeGC(display_, gc);
    });
  }
  ~Animator() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  double cpuSeconds() const { return cpu_seconds_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_seconds_{0};
};

// The work of one captured frame: a shared-memory grab of the whole screen and its conversion.
void BM_GrabAndConvert(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto& server = serverFor(width, height);
  Display* display = XOpenDisplay(server.displayName().c_str());
  const int screen = DefaultScreen(display);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(display, &shm);
  XSync(display, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  kv::platform::PixelBuffer frame(width, height);
  std::vector<std::uint8_t> scratch;
  double grab = 0;
  double convert = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    const auto t1 = std::chrono::steady_clock::now();
    kv::machine::convertBgraToNv12(reinterpret_cast<std::uint8_t*>(image->data), image->bytes_per_line, width, height,
                                   frame, scratch);
    const auto t2 = std::chrono::steady_clock::now();
    grab += std::chrono::duration<double, std::milli>(t1 - t0).count();
    convert += std::chrono::duration<double, std::milli>(t2 - t1).count();
    benchmark::DoNotOptimize(frame.yPlane());
  }
  state.counters["grab_ms"] = grab / static_cast<double>(state.iterations());
  state.counters["convert_ms"] = convert / static_cast<double>(state.iterations());
  XShmDetach(display, &shm);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(shm.shmaddr);
  XCloseDisplay(display);
}
BENCHMARK(BM_GrabAndConvert)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Paced capture of a screen that never stops changing, delivered through the mailbox to a
// main loop that runs continuously, or that stalls for 100 ms once a second.
void BM_SustainedCapture(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const bool stalls = state.range(3) != 0;
  constexpr double kSeconds = 3.0;
  auto& server = serverFor(width, height);

  for (auto _ : state) {
    kv::platform::ManualRunLoop loop;
    auto source = kv::machine::CaptureSourceX11::open(loop, server.displayName());
    kv::machine::DisplayCapture capture(loop, source);
    std::vector<std::int64_t> timestamps;
    capture.setOnFrame([&](kv::platform::PixelBufferRef, std::int64_t ts) { timestamps.push_back(ts); });
    std::optional<kv::machine::DisplayCapture::StartResult> started;
    std::optional<std::uint32_t> display_id;
    capture.availableDisplays([&](auto result) {
      display_id = std::get<std::vector<kv::machine::CaptureDisplay>>(result).at(0).display_id;
    });
    while (!display_id) loop.runPending();
    const auto profile = width > 1920 ? kv::core::StreamProfile::maximum(fps) : kv::core::StreamProfile::full_hd(fps);

    Animator animator(server.displayName(), width, height);
    const double xvfb_cpu_before = otherProcessCpuSeconds(server.pid());
    const double cpu_before = processCpuSeconds();
    capture.start(*display_id, profile, kv::core::StreamScale::balanced, 1, {}, false,
                  [&](kv::machine::DisplayCapture::StartResult result) { started = std::move(result); });
    const auto begin = std::chrono::steady_clock::now();
    auto next_stall = begin + std::chrono::milliseconds(500);
    std::uint64_t replaced_in_stalls = 0;
    int stall_count = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(kSeconds)) {
      loop.runPending();
      if (stalls && std::chrono::steady_clock::now() >= next_stall) {
        const auto before = capture.mailbox().statistics().replaced;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the main thread is busy elsewhere
        loop.runPending();
        replaced_in_stalls += capture.mailbox().statistics().replaced - before;
        ++stall_count;
        next_stall += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const auto statistics = capture.mailbox().statistics();
    capture.stop();
    loop.runPending();
    // The stopped stream's thread ends off this one; its time counts, and the server outlives it.
    kv::machine::CaptureStreamX11::waitForStoppedThreads();
    const double cpu = processCpuSeconds() - cpu_before;
    const double xvfb_cpu = otherProcessCpuSeconds(server.pid()) - xvfb_cpu_before;

    state.counters["delivered_fps"] = static_cast<double>(timestamps.size()) / elapsed;
    state.counters["captured_fps"] = static_cast<double>(statistics.accepted) / elapsed;
    // The animator's drawing runs in this process too; it is a few percent of a core.
    state.counters["host_cpu_pct"] = 100.0 * cpu / elapsed;
    state.counters["xvfb_cpu_pct"] = 100.0 * xvfb_cpu / elapsed;
    state.counters["mailbox_replaced"] = static_cast<double>(statistics.replaced);
    if (stalls && stall_count > 0) state.counters["dropped_per_100ms_stall"] = static_cast<double>(replaced_in_stalls) / stall_count;
  }
}
BENCHMARK(BM_SustainedCapture)
    ->ArgNames({"w", "h", "fps", "stall"})
    ->Args({1920, 1080, 60, 0})
    ->Args({1920, 1080, 120, 0})
    ->Args({3840, 2160, 60, 0})
    ->Args({3840, 2160, 120, 0})
    ->Args({1920, 1080, 60, 1})
    ->Args({1920, 1080, 120, 1})
    ->Args({3840, 2160, 120, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
