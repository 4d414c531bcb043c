#pragma once

// The whole system on one machine: the host (HostShell, the real X11, GStreamer and Qt
// services) shares a private Xvfb screen on which a test client drew a known picture and on
// which an observing client records the input it receives; the real kestrelvane-viewer program
// pairs with it from the invitation URL, reports the decoded frames, saves one, and sends the
// input that a script written to its standard input asks for.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/host_shell.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "testing/output_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/fake_presence.h"

namespace kv::shell::testing {

using test_support::InputObserver;
using test_support::ObservedEvent;
using test_support::X11TestClient;
using test_support::XvfbServer;

// The colours of the three blocks of the picture and where their centres are on the screen.
struct Probe {
  int x;
  int y;
  unsigned long rgb;
};
inline const Probe kProbes[] = {{140, 140, 0xE02020}, {340, 140, 0x20C020}, {540, 140, 0x2020E0}};

class HostViewerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    xvfb_ = XvfbServer::start({1280, 720, {}});
    // The observer's full-screen window first, so the picture's window lies above it.
    observer_ = std::make_unique<InputObserver>(xvfb_->displayName());
    painter_ = std::make_unique<X11TestClient>(xvfb_->displayName());
    picture_ = painter_->createWindow(40, 40, 600, 200, kProbes[0].rgb);
    painter_->fillRectangle(picture_, 200, 0, 200, 200, kProbes[1].rgb);
    painter_->fillRectangle(picture_, 400, 0, 200, 200, kProbes[2].rgb);
    painter_->sync();
    work_dir_ = std::make_unique<test_support::TempDir>();
    work_ = work_dir_->path();
  }

  void TearDown() override {
    if (viewer_.state() != QProcess::NotRunning) {
      viewer_.kill();
      viewer_.waitForFinished(5000);
    }
    shell_.reset();
    work_dir_.reset();
  }

  // Starts hosting with the service (relay, account, update policy) at `service_url`.
  void startHost(const std::string& service_url, const std::string& ca_file) {
    HostShell::Options options;
    options.display_name = xvfb_->displayName();
    options.service_config.service_url = service_url;
    options.service_config.ca_file = ca_file;
    options.service_config.identity_toolkit_url = "https://127.0.0.1:9/";
    options.service_config.secure_token_url = "https://127.0.0.1:9/";
    options.local_address = host_address_;
    options.media_addresses = host_media_addresses_;
    options.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    options.secrets = &secrets_;
    options.defaults = &defaults_;
    options.presence = &presence_;
    std::string error;
    shell_ = HostShell::open(loop_, options, [this](const std::string& line) { host_lines_.push_back(line); }, error);
    ASSERT_TRUE(shell_) << error;
    shell_->start();
    ASSERT_TRUE(spinUntil([&] { return shell_->host().invitation_url.get().has_value(); }))
        << "host lines:\n" << hostLines();
  }

  // Starts the viewer program on the host's invitation (in network namespace `viewer_netns_`
  // when set); its script comes on standard input. A viewer started again after the last one
  // ended begins a new list of lines.
  void startViewer(const std::vector<std::string>& extra_arguments, const std::map<std::string, std::string>& env) {
    QStringList arguments{"--data-dir", QString::fromStdString((work_ / "viewer").string()), "--script", "-",
                          "--timeout", "90"};
    for (const auto& a : extra_arguments) arguments << QString::fromStdString(a);
    arguments << QString::fromStdString(*shell_->host().invitation_url.get());
    QString program(KV_VIEWER_BINARY);
    if (!viewer_netns_.empty()) {
      arguments = QStringList{"netns", "exec", QString::fromStdString(viewer_netns_), program} + arguments;
      program = "ip";
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KV_MEDIA_LOCAL_ADDRESSES", QString::fromStdString(viewer_media_addresses_));
    for (const auto& [key, value] : env) environment.insert(QString::fromStdString(key), QString::fromStdString(value));
    viewer_.setProcessEnvironment(environment);
    viewer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    viewer_lines_.clear();
    if (!viewer_output_collected_) test_support::collectOutputLines(viewer_, viewer_lines_);
    viewer_output_collected_ = true;
    viewer_.start(program, arguments);
    ASSERT_TRUE(viewer_.waitForStarted(10'000));
  }

  void tellViewer(const std::string& line) {
    viewer_.write(QByteArray::fromStdString(line + "\n"));
    viewer_.waitForBytesWritten(1000);
  }

  // Runs the Qt loop (host, media hops, the viewer's output) until `done` holds.
  bool spinUntil(const std::function<bool()>& done, double seconds = 30) {
    return test_support::spinUntil(done, seconds);
  }

  // The host's media figures, for a failure message.
  std::string mediaFigures() {
    const auto* media =
        dynamic_cast<const peer::GstMediaSession*>(peer::WebRTCPeerTestAccess::peerConnection(shell_->host().peer()).get());
    if (!media) return " no media session";
    return " pushed " + std::to_string(media->framesPushed()) + " dropped " + std::to_string(media->framesDropped()) +
           " paced " + std::to_string(media->pacedFrameRate());
  }

  // The index of the first line the viewer printed that begins with `prefix`, if any.
  std::optional<std::size_t> viewerLineIndex(const std::string& prefix) const {
    for (std::size_t i = 0; i < viewer_lines_.size(); ++i) {
      if (viewer_lines_[i].rfind(prefix, 0) == 0) return i;
    }
    return std::nullopt;
  }

  bool viewerPrinted(const std::string& prefix) const {
    for (const auto& line : viewer_lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string viewerLines() const { return join(viewer_lines_); }
  std::string hostLines() const { return join(host_lines_); }
  static std::string join(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += "  " + line + "\n";
    return all;
  }

  // Pairs (approving on the host), checks the picture and the input, then ends from the viewer.
  void runSession(const std::string& connected_line) {
    ASSERT_TRUE(spinUntil([&] { return shell_->host().pending_request().has_value(); }))
        << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
    shell_->host().approvePendingRequest();
    ASSERT_TRUE(spinUntil([&] { return viewerPrinted("status: " + connected_line); }))
        << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
    ASSERT_TRUE(spinUntil([&] { return viewerPrinted("frame: 1280x720") && viewerPrinted("input: lease"); }))
        << "viewer:\n" << viewerLines();

    // The decoded picture shows the blocks drawn on the screen. A visible change (in a corner of
    // the picture, away from the probes) makes sure a frame captured after the drawing is on
    // its way: the screen stands still otherwise, and "save" takes the next frame.
    painter_->fillRectangle(picture_, 580, 180, 20, 20, 0xFFFFFF);
    painter_->sync();
    const std::string png = (work_ / "frame.png").string();
    tellViewer("save " + png);
    ASSERT_TRUE(spinUntil([&] { return viewerPrinted("saved: " + png); }))
        << "viewer:\n" << viewerLines() << "host:\n" << hostLines() << "captured_fps " << shell_->host().captured_fps.get()
        << " encoded " << shell_->host().encoded_width.get() << " mbps " << shell_->host().network_mbps.get()
        << " streaming " << shell_->host().is_streaming.get() << mediaFigures();
    const QImage image(QString::fromStdString(png));
    ASSERT_EQ(image.width(), 1280);
    ASSERT_EQ(image.height(), 720);
    for (const Probe& probe : kProbes) {
      const QRgb seen = image.pixel(probe.x, probe.y);
      EXPECT_NEAR(qRed(seen), static_cast<int>((probe.rgb >> 16) & 0xFF), 24) << probe.x;
      EXPECT_NEAR(qGreen(seen), static_cast<int>((probe.rgb >> 8) & 0xFF), 24) << probe.x;
      EXPECT_NEAR(qBlue(seen), static_cast<int>(probe.rgb & 0xFF), 24) << probe.x;
    }

    // Input from the viewer reaches the X client under the pointer and with the focus, once
    // the host holds the viewer's lease.
    ASSERT_TRUE(spinUntil([&] {
      const auto& lease = shell_->host().control().state().authority;
      return lease && lease->is_active() && shell_->host().session_displays().stream().state().geometry &&
             lease->geometry_revision() == shell_->host().session_displays().stream().state().geometry->revision;
    })) << "host:\n" << hostLines();
    observer_->clear();
    tellViewer("move 700 500");
    tellViewer("click 800 550");
    tellViewer("text kestrel");
    const bool arrived = spinUntil([&] {
      const auto& events = observer_->events();
      bool moved = false, pressed = false, released = false;
      for (const ObservedEvent& e : events) {
        moved |= e.type == 6 /* MotionNotify */ && e.x == 700 && e.y == 500;
        pressed |= e.type == 4 /* ButtonPress */ && e.button == 1 && e.x == 800 && e.y == 550;
        released |= e.type == 5 /* ButtonRelease */ && e.button == 1 && e.x == 800 && e.y == 550;
      }
      return moved && pressed && released && observer_->typedText() == "kestrel";
    });
    EXPECT_TRUE(arrived) << "typed: \"" << observer_->typedText() << "\", " << observer_->events().size()
                         << " events\nviewer:\n" << viewerLines();
    // Exactly those: no other button or key reached the client.
    int presses = 0, releases = 0, keys = 0;
    for (const ObservedEvent& e : observer_->events()) {
      presses += e.type == 4;
      releases += e.type == 5;
      keys += e.type == 2 /* KeyPress */;
    }
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(keys, 7);  // k, e, s, t, r, e, l

    // The viewer ends; the host is back to idle with a sentence that says why.
    tellViewer("quit");
    ASSERT_TRUE(spinUntil([&] { return viewer_.state() == QProcess::NotRunning; }));
    EXPECT_EQ(viewer_.exitCode(), 0) << "viewer:\n" << viewerLines();
    ASSERT_TRUE(spinUntil([&] { return !shell_->host().authorized_epoch().has_value(); }))
        << "host:\n" << hostLines();
    EXPECT_FALSE(shell_->host().is_streaming.get());
    // Which of the two comes first depends on whether the media stack reports the viewer's
    // channel closing before the viewer's lease lapses.
    const std::string stopped = shell_->host().state.get();
    EXPECT_TRUE(stopped == session::texts::kViewerStoppedResponding || stopped == peer::status::control_closed)
        << "host:\n" << hostLines();
  }

  platform::RunLoopQt loop_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<InputObserver> observer_;
  std::unique_ptr<X11TestClient> painter_;
  Window picture_ = 0;
  std::unique_ptr<test_support::TempDir> work_dir_;
  std::filesystem::path work_;
  platform::FakeSecretStore secrets_;
  platform::FakeDefaults defaults_;
  signalling::FakePresence presence_;
  std::unique_ptr<HostShell> shell_;
  std::vector<std::string> host_lines_;
  // Where the host listens and gathers, where the viewer gathers and the network namespace it
  // runs in (none: the test's own): loopback unless a test says otherwise before starting them.
  std::string host_address_ = "127.0.0.1";
  std::vector<std::string> host_media_addresses_{"127.0.0.1"};
  std::string viewer_media_addresses_ = "127.0.0.1";
  std::string viewer_netns_;
  QProcess viewer_;
  std::vector<std::string> viewer_lines_;
  bool viewer_output_collected_ = false;
};

}  // namespace kv::shell::testing
