// Click to the first visible change in the main window, as a person meets it: the host's
// desktop application on a private Xvfb against a stand-in of its own (and, for "Allow control"
// and "Stop sharing" with a viewer, the kestrelvane-viewer program pairing over loopback).
// Each action is done ten times; the time runs from the click (or the wheel turn) until a picture
// of the window first differs from the one before it. Prints one table row per action: the
// median, the 95th percentile and the worst, in milliseconds. A wheel scroll also reports when
// the pictures stop changing (settled).
//
//   kv_bench_click_to_change [--gtest_filter=ClickToChange.<action>]

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "app/session/host_session.h"
#include "app/shell/tests/window_test_support.h"
#include "platform/encoding.h"
#include "testing/output_lines.h"
#include "transport/signalling/network_report.h"

namespace kv::shell {
namespace {

constexpr int kTries = 10;

struct Row {
  std::string action;
  std::vector<double> ms;
  std::vector<double> settled_ms;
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
    work_ = std::filesystem::temp_directory_path() / ("kv-click-bench-" + platform::Uuid::random().text());
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    stopViewer();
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
  QImage onScreen() { return window()->screen()->grabWindow(window()->winId()).toImage(); }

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

  void record(const std::string& action, std::vector<double> ms, std::vector<double> settled = {}) {
    std::string tries;
    for (double value : ms) tries += " " + std::to_string(static_cast<int>(value));
    std::fprintf(stderr, "%s:%s ms\n", action.c_str(), tries.c_str());
    table().push_back({action, std::move(ms), std::move(settled)});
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
  std::filesystem::path work_;
  QProcess viewer_;
  int viewers_ = 0;
};

TEST_F(ClickToChange, ASwitch) {
  openSignedIn();
  std::vector<double> ms;
  for (int i = 0; i < kTries; ++i) ms.push_back(click("autoApproveSwitch"));
  record("switch \"Approve new devices automatically\"", ms);
}

TEST_F(ClickToChange, CreateInvitationAndStopSharingWithoutAViewer) {
  openSignedIn();
  std::vector<double> create, stop;
  for (int i = 0; i < kTries; ++i) {
    create.push_back(click("createInvitationButton"));
    ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value() && shown("stopSharingButton"); }));
    stop.push_back(click("stopSharingButton"));
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && shown("createInvitationButton"); }));
  }
  record("\"Create invitation\"", create);
  record("\"Stop sharing\" without a viewer", stop);
}

TEST_F(ClickToChange, AllowControlAndStopSharingWithAViewer) {
  openSignedIn();
  std::vector<double> allow, stop;
  for (int i = 0; i < kTries; ++i) {
    QQuickItem* create = shown("createInvitationButton");
    ASSERT_TRUE(create);
    reveal(create);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneCentre(create).toPoint());
    ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); }));
    startViewer(*host().invitation_url.get());
    ASSERT_TRUE(spin([&] { return shown("allowControlButton") != nullptr; }, 30));
    spin([] { return false; }, 0.3);
    allow.push_back(click("allowControlButton"));
    ASSERT_TRUE(spin([&] { return host().is_streaming.get(); }, 30));
    spin([] { return false; }, 1);
    stop.push_back(click("stopSharingButton"));
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && shown("createInvitationButton"); }, 10));
    stopViewer();
  }
  record("\"Allow control\"", allow);
  record("\"Stop sharing\" with a viewer", stop);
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
  // A stand-in of its own, in a folder of its own, for the whole run.
  const std::filesystem::path state = std::filesystem::temp_directory_path() / ("kv-click-bench-standin-" + std::to_string(getpid()));
  const std::string start = std::string(KV_SYSTEM_PYTHON3) + " " + KV_STANDIN_SCRIPT + " --state-dir " + state.string() +
                            " --daemon --max-lifetime 1800";
  if (std::system(start.c_str()) != 0) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  setenv("KV_STANDIN_STATE_DIR", state.c_str(), 1);
  const int result = kv::shell::runWindowTests(argc, argv, 1280, 900);
  std::system((std::string(KV_SYSTEM_PYTHON3) + " " + KV_STANDIN_SCRIPT + " --state-dir " + state.string() + " --stop").c_str());
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);

  std::printf("\n| action | median ms | p95 ms | worst ms | settled p95 ms |\n|---|---:|---:|---:|---:|\n");
  for (const auto& row : kv::shell::table()) {
    std::printf("| %s | %.0f | %.0f | %.0f | %s |\n", row.action.c_str(), kv::shell::percentile(row.ms, 0.5),
                kv::shell::percentile(row.ms, 0.95), kv::shell::percentile(row.ms, 1.0),
                row.settled_ms.empty() ? "" : std::to_string(static_cast<int>(kv::shell::percentile(row.settled_ms, 0.95))).c_str());
  }
  return result;
}
