#include "app/shell/tests/window_test_support.h"

#include <QApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <stdlib.h>

#include "app/interface/kit.h"
#include "app/machine/capture_stream_x11.h"
#include "testing/test_program_end.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell {

namespace {
std::string g_display_name;
pid_t g_display_server = -1;
}  // namespace

bool spin(const std::function<bool()>& done, double seconds) { return test_support::spinUntil(done, seconds); }

const std::string& testDisplayName() { return g_display_name; }
pid_t testDisplayServer() { return g_display_server; }

std::filesystem::path artifactPath(const std::string& name) {
  const std::filesystem::path folder = KV_TEST_ARTIFACTS_DIR;
  std::filesystem::create_directories(folder);
  return folder / name;
}

void saveArtifact(const QImage& image, const std::string& name) {
  image.save(QString::fromStdString(artifactPath(name).string()));
}

std::vector<QQuickItem*> visualItems(QQuickWindow* window) {
  std::vector<QQuickItem*> items;
  QQuickItem* top = window->contentItem();
  while (top->parentItem()) top = top->parentItem();
  std::function<void(QQuickItem*)> add = [&](QQuickItem* item) {
    items.push_back(item);
    for (QQuickItem* child : item->childItems()) add(child);
  };
  add(top);
  return items;
}

QQuickItem* shownIn(QQuickWindow* window, const QString& name) {
  for (QQuickItem* found : visualItems(window)) {
    if (found->objectName() == name && found->isVisible()) return found;
  }
  return nullptr;
}

QPointF sceneCentre(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

void clickIn(QQuickWindow* window, QQuickItem* target, Qt::MouseButton button) {
  ASSERT_TRUE(target);
  QTest::mouseClick(window, button, Qt::NoModifier, sceneCentre(target).toPoint());
}

void reveal(QQuickItem* target) {
  for (QQuickItem* up = target ? target->parentItem() : nullptr; up; up = up->parentItem()) {
    if (!up->inherits("QQuickFlickable")) continue;
    spin([] { return false; }, 0.1);  // the column's height follows a new screen after a frame
    auto* content = up->property("contentItem").value<QQuickItem*>();
    const QPointF top = target->mapToItem(content, QPointF(0, 0));
    const double most = std::max(0.0, up->property("contentHeight").toDouble() - up->height());
    const double wanted = top.y() + target->height() / 2 - up->height() / 2;
    up->setProperty("contentY", std::clamp(wanted, 0.0, most));
    spin([] { return false; }, 0.05);
    return;
  }
}

bool startLoopbackViewer(QProcess& viewer, const char* binary, const std::filesystem::path& data_dir,
                         const QString& name, const std::string& url) {
  QStringList arguments{"--data-dir", QString::fromStdString(data_dir.string()), "--name", name, "--script", "-",
                        "--timeout", "90", QString::fromStdString(url)};
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
  environment.insert("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");
  environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
  viewer.setProcessEnvironment(environment);
  viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  viewer.start(QString(binary), arguments);
  return viewer.waitForStarted(10'000);
}

QImage grabSettled(QQuickWindow* window, double settle_seconds) {
  spin([] { return false; }, settle_seconds);
  return window->grabWindow();
}

void WindowTest::SetUp() {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
}

void WindowTest::TearDown() {
  if (app_) app_->shutDown();
  app_.reset();
  spin([] { return false; }, 0.1);  // let deleted views go
}

DesktopApp::Options WindowTest::standInOptions() {
  tenant_ = standin_.newTenant();
  DesktopApp::Options options;
  options.shell.display_name = testDisplayName();
  options.shell.service_config = standin_.config(tenant_);
  options.shell.local_address = "127.0.0.1";
  options.shell.media_addresses = {"127.0.0.1"};
  options.shell.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
  options.shell.secrets = &secrets_;
  options.shell.defaults = &defaults_;
  options.shell.presence = &presence_;
  options.shell.url_handover_socket.clear();
  options.resources = KV_APP_RESOURCES_DIR;
  options.open_url = [this](const QUrl& url, std::function<void()>) {
    recorder_.open(url);
    return true;
  };
  return options;
}

void WindowTest::open(const DesktopApp::Options& options) {
  std::string error;
  app_ = DesktopApp::open(loop_, options, [this](const std::string& line) { lines_.push_back(line); }, error);
  ASSERT_TRUE(app_) << error;
  app_->on_quit = [this] { ++quits_; };
  app_->start();
  ASSERT_TRUE(spin([&] { return window()->isExposed(); }));
}

QQuickItem* WindowTest::item(const char* name) { return window()->findChild<QQuickItem*>(name); }

QString WindowTest::text(const char* name) {
  QQuickItem* found = shown(name);
  return found ? found->property("text").toString() : QString("<not shown: %1>").arg(name);
}

void WindowTest::click(QQuickItem* target) {
  ASSERT_TRUE(target);
  reveal(target);
  clickIn(window(), target);
}

void WindowTest::click(const char* name) {
  QQuickItem* target = shown(name);
  ASSERT_TRUE(target) << name;
  click(target);
}

QImage WindowTest::grab(const std::string& artifact) {
  QImage image = grab();
  saveArtifact(image, artifact);
  return image;
}

void WindowTest::signIn(const std::string& email) {
  auto& account = host().account();
  account.sendEmailCode(email);
  ASSERT_TRUE(spin([&] { return account.email_code_address.get().has_value(); })) << account.error_text->value_or("");
  account.verifyEmailCode("123456");
  ASSERT_TRUE(spin([&] { return account.user.get().has_value(); })) << account.error_text->value_or("");
}

int runWindowTests(int argc, char** argv, int width, int height) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  test_support::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  auto server = test_support::XvfbServer::start(options);
  g_display_name = server->displayName();
  g_display_server = server->pid();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", g_display_name.c_str(), 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  setenv("QT_FONT_DPI", "96", 1);
  setenv("QT_SCALE_FACTOR", "1", 1);
  setenv("TZ", "UTC", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  // The desktop's settings (its picture, its animation switch) from memory: no session bus to
  // start (and to lose when the display goes), and the desktop's own settings stay untouched.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  QQuickStyle::setStyle("Basic");
  int result = 0;
  {
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    ui::registerAppFonts(KV_APP_RESOURCES_DIR);
    QApplication::setFont(QFont(ui::kFallbackFamily));
    result = RUN_ALL_TESTS();
  }
  // A stopped capture stream's thread may still be closing its connection to the server.
  machine::CaptureStreamX11::waitForStoppedThreads();
  result = test_support::endTestProgram(result);
  server.reset();
  return result;
}

}  // namespace kv::shell
