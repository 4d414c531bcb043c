#pragma once

// What the window tests share: one private X server and one QApplication for every case of a
// program (runWindowTests, their main: Qt allows one application per process), the host's
// desktop application opened against a tenant of the stand-in service (WindowTest), and helpers
// that find, scroll to, click and picture a window's items. Pictures land in the build's
// test-artifacts folder.

#include <gtest/gtest.h>

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QUrl>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/interface/main_interface.h"
#include "app/shell/desktop_app.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "platform/run_loop_qt.h"
#include "transport/backend/tests/standin_support.h"
#include "transport/signalling/fake_presence.h"

class QProcess;
class QQuickItem;
class QQuickWindow;

namespace kv::shell {

// Runs Qt's loop until `done` holds; false after `seconds`.
bool spin(const std::function<bool()>& done, double seconds = 20);

// The private X server's display (runWindowTests starts it), and its process.
const std::string& testDisplayName();
pid_t testDisplayServer();

// Where a test artifact of that name goes (its folder made); saveArtifact writes one there.
std::filesystem::path artifactPath(const std::string& name);
void saveArtifact(const QImage& image, const std::string& name);

// Every item drawn in the window, in the tree's order, those a Repeater or a pop-up made
// included (they have no QObject parent there).
std::vector<QQuickItem*> visualItems(QQuickWindow* window);
// The first visible one of that name (a name may appear in a screen that is gone).
QQuickItem* shownIn(QQuickWindow* window, const QString& name);
QPointF sceneCentre(QQuickItem* item);
void clickIn(QQuickWindow* window, QQuickItem* target, Qt::MouseButton button = Qt::LeftButton);
// Scrolls the column holding `target` so that it stands in the middle of the window, as far as
// the column goes (the signed-in column is taller than the window).
void reveal(QQuickItem* target);
// A picture of the window once its pictures have settled.
QImage grabSettled(QQuickWindow* window, double settle_seconds = 0.3);

// Starts the kestrelvane-viewer program (`binary`) pairing from `url` as `name`, its data in
// `data_dir`, on the local network only (the relay and STUN point where nothing listens), its
// script read from its standard input. False when it does not start.
bool startLoopbackViewer(QProcess& viewer, const char* binary, const std::filesystem::path& data_dir,
                         const QString& name, const std::string& url);

// Records the pages the application is asked to open, instead of a browser.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// The host's desktop application on the private X server against a fresh tenant of the
// stand-in, the pages it opens going to `recorder_`. Skipped without GStreamer's WebRTC elements.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The options for a fresh tenant: loopback addresses, no network check, the fakes below.
  DesktopApp::Options standInOptions();
  // Opens and starts the application; the window is exposed on return.
  void open(const DesktopApp::Options& options);

  QQuickWindow* window() { return app_->interface().window(); }
  session::HostSession& host() { return app_->shell().host(); }

  // The item of that name among the window's QObject children, shown or not.
  QQuickItem* item(const char* name);
  QQuickItem* shown(const char* name) { return shownIn(window(), name); }
  bool isShown(const char* name) { return shown(name) != nullptr; }
  QString text(const char* name);

  // Clicks the item's centre, scrolled into view first.
  void click(QQuickItem* target);
  void click(const char* name);
  QImage grab() { return grabSettled(window()); }
  // As above, the picture saved under `artifact`.
  QImage grab(const std::string& artifact);

  // Through an e-mail code (the stand-in takes "123456").
  void signIn(const std::string& email);

  backend::testing_support::StandIn& standin_ = backend::testing_support::StandIn::shared();
  platform::ManualRunLoop control_loop_;
  platform::RunLoopQt loop_;
  platform::FakeSecretStore secrets_;
  platform::FakeDefaults defaults_;
  signalling::FakePresence presence_;
  UrlRecorder recorder_;
  std::string tenant_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::string> lines_;  // the application's status lines
  int quits_ = 0;
};

// The main of a window test program: a private X server of that size, the environment the
// pictures are compared in (software drawing, 96 dpi, UTC, US English, the Basic style, the
// app's fonts), one QApplication, then every case.
int runWindowTests(int argc, char** argv, int width, int height);

}  // namespace kv::shell
