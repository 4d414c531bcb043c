// Click to the first visible change in the main window, as a person meets it: the host's
// desktop application on a private Xvfb against a stand-in of its own (and, for "Allow control"
// and "Stop sharing" with a viewer, the kestrelvane-viewer program pairing over loopback).
// Each action is done ten times; the time runs from the click (or the wheel turn) until a picture
// of the window first differs from the one before it. Prints one table row per action: the
// median, the 95th percentile and the worst, in milliseconds. A wheel scroll also reports when
// the pictures stop changing (settled).
//
// Beside it, the interface thread's longest stall after each action, as a person's assistive
// technology meets it from outside: a thread of its own asks the interface thread to answer
// every 10 ms, and a stall is how late an answer comes. The window stays watched from the click
// until the action's work is over (for "Allow control", 7 s: the stream sets up meanwhile). The
// time the benchmark itself spends taking pictures of the window is not counted.
//
// With KV_BENCH_PAUSE_X=1 the X server is held still 20 ms in every 40 throughout (SIGSTOP and
// SIGCONT, as a busy desktop's compositor or a loaded machine holds it): an interface thread
// that waits on the server stalls with it.
//
//   [KV_BENCH_PAUSE_X=1] kv_bench_click_to_change [--gtest_filter=ClickToChange.<action>]

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/host_session.h"
#include "app/shell/tests/window_test_support.h"
#include "platform/encoding.h"
#include "testing/output_lines.h"
#include "testing/standin_fixture.h"
#include "transport/signalling/network_report.h"

namespace kv::shell {
namespace {

constexpr int kTries = 10;

struct Row {
  std::string action;
  std::vector<double> ms;
  std::vector<double> settled_ms;
  std::vector<double> stall_ms;
};

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Asks the interface thread to answer every 10 ms from a thread of its own and keeps the longest
// wait for an answer since the last take(), less the benchmark's own picture taking
// (excludeFrom/excludeTo around it, on the interface thread).
class StallProbe {
 public:
  StallProbe() : receiver_(new QObject) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        const std::int64_t asked = monotonicNs();
        const std::int64_t excluded = excluded_ns_.load();
        answered_.store(false);
        lock.unlock();
        QMetaObject::invokeMethod(
            receiver_, [this, asked, excluded] {
              const std::int64_t late = monotonicNs() - asked - (excluded_ns_.load() - excluded);
              longest_ns_ = std::max(longest_ns_, late);
              answered_.store(true);
            },
            Qt::QueuedConnection);
        lock.lock();
        // The next question once this one is answered (a stall is one long wait, not many).
        woken_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; });
        while (!stopping_ && !answered_.exchange(false)) woken_.wait_for(lock, std::chrono::milliseconds(1));
      }
    });
  }
  ~StallProbe() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    thread_.join();
    delete receiver_;
  }
  // The longest wait since the last take, in milliseconds; starts anew.
  double take() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const double longest = static_cast<double>(longest_ns_) / 1e6;
    longest_ns_ = 0;
    return longest;
  }
  void excludeFrom() { exclude_start_ = monotonicNs(); }
  void excludeTo() { excluded_ns_ += monotonicNs() - exclude_start_; }

 private:
  QObject* receiver_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::atomic<bool> answered_{false};
  std::atomic<std::int64_t> excluded_ns_{0};
  std::int64_t exclude_start_ = 0;
  std::int64_t longest_ns_ = 0;  // interface thread only
};
// Holds the private X server still for `held` in every `period`, from a thread of its own, for
// as long as it lives; the server goes on when it ends.
class ServerPauser {
 public:
  ServerPauser(pid_t server, std::chrono::milliseconds held, std::chrono::milliseconds period) : server_(server) {
    thread_ = std::thread([this, held, period] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        kill(server_, SIGSTOP);
        woken_.wait_for(lock, held, [this] { return stopping_; });
        kill(server_, SIGCONT);
        woken_.wait_for(lock, period - held, [this] { return stopping_; });
      }
    });
  }
  ~ServerPauser() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    thread_.join();
    kill(server_, SIGCONT);
  }

 private:
  const pid_t server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
};

std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(rank);
  const auto high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

class ClickToChange : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    if (const char* pause = std::getenv("KV_BENCH_PAUSE_X"); pause && std::string(pause) == "1") {
      pauser_ = std::make_unique<ServerPauser>(testDisplayServer(), std::chrono::milliseconds(20),
                                               std::chrono::milliseconds(40));
    }
    work_ = std::filesystem::temp_directory_path() / ("kv-click-bench-" + platform::Uuid::random().text());
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    stopViewer();
    pauser_.reset();
    WindowTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // Signed in on a fresh tenant with stores of its own, the network check answered at once (a
  // turning spinner would count as a change).
  void openSignedIn() {
    DesktopApp::Options options = standInOptions();
    options.shell.network_check = [](double, std::function<void(signalling::NetworkReport)> done) {
      signalling::NetworkReport report;
      report.interface = "wired";
      report.udp_reachable = true;
      report.ipv4_mapping = "stable";
      report.device = "Mac";
      done(report);
    };
    stores_.emplace_back();
    options.shell.secrets = &stores_.back().secrets;
    options.shell.defaults = &stores_.back().defaults;
    ASSERT_NO_FATAL_FAILURE(open(options));
    ASSERT_NO_FATAL_FAILURE(signIn("bench@example.com"));
    ASSERT_TRUE(spin([&] { return shown("thisMacCard") != nullptr; }));
    spin([] { return false; }, 0.5);
  }

  // Milliseconds from `act` until a picture of the window first differs from the one before;
  // with `settled`, also until two pictures 100 ms apart agree.
  // What the X server shows of the window: the pixels a person sees.
  QImage onScreen() {
    probe_->excludeFrom();
    QImage picture = window()->screen()->grabWindow(window()->winId()).toImage();
    probe_->excludeTo();
    return picture;
  }

  // Milliseconds from `act` until a frame put on the screen first differs from the picture
  // before; with `settled`, also until two pictures 100 ms apart agree.
  double measure(const std::function<void()>& act, double* settled = nullptr) {
    spin([] { return false; }, 0.2);
    const QImage before = onScreen();
    QElapsedTimer clock;
    clock.start();
    // Each frame is compared as it reaches the screen, before anything else the frame's signal
    // runs (an action waiting for the frame, for one).
    double changed = -1;
    const auto connection = QObject::connect(window(), &QQuickWindow::frameSwapped, [&] {
      if (changed >= 0) return;
      const QImage now = onScreen();
      if (now != before) changed = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    });
    int frames = 0;
    const auto counting = QObject::connect(window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    act();
    double longest_turn = 0;
    while (changed < 0 && clock.elapsed() < 10'000) {
      const double start = static_cast<double>(clock.nsecsElapsed()) / 1e6;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      longest_turn = std::max(longest_turn, static_cast<double>(clock.nsecsElapsed()) / 1e6 - start);
    }
    QObject::disconnect(connection);
    QObject::disconnect(counting);
    if (std::getenv("KV_BENCH_VERBOSE")) {
      std::fprintf(stderr, "changed after %.0f ms; longest turn of the loop %.0f ms; %d frames\n", changed, longest_turn, frames);
    }
    if (settled) {
      QImage last = onScreen();
      while (clock.elapsed() < 10'000) {
        spin([] { return false; }, 0.1);
        QImage now = onScreen();
        if (now == last) break;
        last = std::move(now);
      }
      *settled = static_cast<double>(clock.nsecsElapsed()) / 1e6 - 100;
    }
    return changed;
  }

  double click(const char* name) {
    QQuickItem* target = shown(name);
    if (!target) {
      ADD_FAILURE() << name << " is not shown";
      return -1;
    }
    reveal(target);
    const QPoint at = sceneCentre(target).toPoint();
    return measure([&] { QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at); });
  }

  // Starts watching the interface thread anew (just before an action).
  void watchStalls() { probe_->take(); }
  // The longest stall since watchStalls(), once the action's work has had `seconds` since the
  // click at `clicked` (a QElapsedTimer started there).
  double longestStall(const QElapsedTimer& clicked, double seconds) {
    spin([&] { return clicked.elapsed() >= static_cast<qint64>(seconds * 1000); }, seconds + 1);
    return probe_->take();
  }

  void record(const std::string& action, std::vector<double> ms, std::vector<double> settled = {},
              std::vector<double> stalls = {}) {
    std::string tries;
    for (double value : ms) tries += " " + std::to_string(static_cast<int>(value));
    std::string longest;
    for (double value : stalls) longest += " " + std::to_string(static_cast<int>(value));
    std::fprintf(stderr, "%s:%s ms; longest stalls:%s ms\n", action.c_str(), tries.c_str(), longest.c_str());
    table().push_back({action, std::move(ms), std::move(settled), std::move(stalls)});
  }

  void startViewer(const std::string& url) {
    ASSERT_TRUE(startLoopbackViewer(viewer_, KV_VIEWER_BINARY, work_ / ("viewer" + std::to_string(viewers_++)),
                                    "Bench Viewer", url));
  }
  void stopViewer() {
    if (viewer_.state() == QProcess::NotRunning) return;
    viewer_.kill();
    viewer_.waitForFinished(5000);
  }

  struct Stores {
    platform::FakeSecretStore secrets;
    platform::FakeDefaults defaults;
  };
  std::deque<Stores> stores_;
  std::unique_ptr<StallProbe> probe_ = std::make_unique<StallProbe>();
  std::unique_ptr<ServerPauser> pauser_;
  std::filesystem::path work_;
  QProcess viewer_;
  int viewers_ = 0;
};

TEST_F(ClickToChange, ASwitch) {
  openSignedIn();
  std::vector<double> ms, stalls;
  for (int i = 0; i < kTries; ++i) {
    QElapsedTimer clicked;
    watchStalls();
    clicked.start();
    ms.push_back(click("autoApproveSwitch"));
    stalls.push_back(longestStall(clicked, 1));
  }
  record("switch \"Approve new devices automatically\"", ms, {}, stalls);
}

TEST_F(ClickToChange, CreateInvitationAndStopSharingWithoutAViewer) {
  openSignedIn();
  std::vector<double> create, stop, create_stalls, stop_stalls;
  for (int i = 0; i < kTries; ++i) {
    QElapsedTimer clicked;
    watchStalls();
    clicked.start();
    create.push_back(click("createInvitationButton"));
    ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value() && shown("stopSharingButton"); }));
    create_stalls.push_back(longestStall(clicked, 2));
    watchStalls();
    clicked.start();
    stop.push_back(click("stopSharingButton"));
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && shown("createInvitationButton"); }));
    stop_stalls.push_back(longestStall(clicked, 2));
  }
  record("\"Create invitation\"", create, {}, create_stalls);
  record("\"Stop sharing\" without a viewer", stop, {}, stop_stalls);
}

TEST_F(ClickToChange, AllowControlAndStopSharingWithAViewer) {
  openSignedIn();
  std::vector<double> allow, stop, allow_stalls, stop_stalls;
  for (int i = 0; i < kTries; ++i) {
    QQuickItem* create = shown("createInvitationButton");
    ASSERT_TRUE(create);
    reveal(create);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneCentre(create).toPoint());
    ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); }));
    startViewer(*host().invitation_url.get());
    ASSERT_TRUE(spin([&] { return shown("allowControlButton") != nullptr; }, 30));
    spin([] { return false; }, 0.3);
    QElapsedTimer clicked;
    watchStalls();
    clicked.start();
    allow.push_back(click("allowControlButton"));
    ASSERT_TRUE(spin([&] { return host().is_streaming.get(); }, 30));
    allow_stalls.push_back(longestStall(clicked, 7));
    watchStalls();
    clicked.start();
    stop.push_back(click("stopSharingButton"));
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && shown("createInvitationButton"); }, 10));
    stop_stalls.push_back(longestStall(clicked, 2));
    stopViewer();
  }
  record("\"Allow control\"", allow, {}, allow_stalls);
  record("\"Stop sharing\" with a viewer", stop, {}, stop_stalls);
}

TEST_F(ClickToChange, HelpSheetFirstOpening) {
  std::vector<double> ms;
  for (int i = 0; i < kTries; ++i) {
    openSignedIn();
    ASSERT_TRUE(spin([&] { return isShown("networkHelpButton"); }, 10)) << "try " << i;
    ms.push_back(click("networkHelpButton"));
    ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 10));
    app_->shutDown();
    app_.reset();
    spin([] { return false; }, 0.5);
  }
  record("help sheet, first opening", ms);
}

TEST_F(ClickToChange, WheelScroll) {
  openSignedIn();
  std::vector<double> ms, settled;
  const QPointF at(window()->width() / 2.0, window()->height() / 2.0);
  // From the middle of the column, down and up in turn.
  reveal(shown("streamSettingsPanel"));
  for (int i = 0; i < kTries; ++i) {
    const int direction = i % 2 == 0 ? -1 : 1;
    double settle = 0;
    ms.push_back(measure(
        [&] {
          QWheelEvent wheel(at, window()->mapToGlobal(at), QPoint(), QPoint(0, 120 * direction), Qt::NoButton,
                            Qt::NoModifier, Qt::NoScrollPhase, false);
          // A mouse wheel's events carry the time they happened at, as the X server's do.
          static QElapsedTimer since;
          if (!since.isValid()) since.start();
          wheel.setTimestamp(static_cast<quint64>(since.elapsed()) + 1000);
          QCoreApplication::sendEvent(window(), &wheel);
        },
        &settle));
    settled.push_back(settle);
  }
  record("wheel scroll (one notch)", ms, settled);
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) {
  // A stand-in of its own for the whole run, ended with this program however that ends (a broken
  // X connection ends it through exit(), past every destructor here).
  std::optional<kv::test_support::PrivateStandin> standin;
  try {
    standin.emplace(KV_SYSTEM_PYTHON3, KV_STANDIN_SCRIPT);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const int result = kv::shell::runWindowTests(argc, argv, 1280, 900);
  standin.reset();

  std::printf(
      "\n| action | median ms | p95 ms | worst ms | settled p95 ms | longest stall median ms | longest stall worst ms |\n"
      "|---|---:|---:|---:|---:|---:|---:|\n");
  const auto figure = [](const std::vector<double>& values, double p) {
    return values.empty() ? std::string() : std::to_string(static_cast<int>(kv::shell::percentile(values, p)));
  };
  for (const auto& row : kv::shell::table()) {
    std::printf("| %s | %.0f | %.0f | %.0f | %s | %s | %s |\n", row.action.c_str(), kv::shell::percentile(row.ms, 0.5),
                kv::shell::percentile(row.ms, 0.95), kv::shell::percentile(row.ms, 1.0),
                figure(row.settled_ms, 0.95).c_str(), figure(row.stall_ms, 0.5).c_str(), figure(row.stall_ms, 1.0).c_str());
  }
  return result;
}
