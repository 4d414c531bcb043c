// The main window used by hand on a private X server, against the stand-in service: it keeps
// drawing while the desktop's keyring holds this machine's identity key, and the keyboard alone
// reaches and presses every action of each screen, with the focus drawn and scrolled into view,
// and drawn only where the keyboard moved it (never after a click).
// Pictures of each screen with the keyboard's focus on a control are saved as test artifacts.

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QScreen>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/shell/tests/window_test_support.h"
#include "app/shell/update_controller_feed.h"
#include "app/session/host_session.h"
#include "app/interface/menu_bar_panel_view.h"
#include "app/interface/signed_in_view_model.h"
#include "app/session/session_texts.h"
#include "testing/temp_dir.h"
#include "testing/x11_test_client.h"
#include "transport/backend/update_gate.h"
#include "transport/backend/account_session_store.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/trusted_viewers.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

#include <X11/Xlib.h>  // after Qt and GoogleTest: its macros clash with their names

namespace kv::shell {
namespace {

// A secret store whose calls for some items wait, as a desktop keyring's do while it asks for
// its password, until released (each at most `limit` seconds); every other call goes straight to
// the store beneath. It counts the waits, and those made on the interface thread.
class PromptingSecretStore : public platform::SecretStore {
 public:
  using Items = std::function<bool(const platform::SecretQuery&)>;
  PromptingSecretStore(platform::SecretStore& inner, double limit, Items items)
      : inner_(inner), limit_(limit), items_(std::move(items)) {}

  platform::SecretStatus add(const platform::SecretQuery& query, const Bytes& value) override {
    prompt(query);
    return inner_.add(query, value);
  }
  platform::SecretStatus replace(const platform::SecretQuery& query, const Bytes& value) override {
    prompt(query);
    return inner_.replace(query, value);
  }
  platform::SecretStatus copy(const platform::SecretQuery& query, Bytes& value) override {
    prompt(query);
    if (items_(query) && refusal_) return *refusal_;
    return inner_.copy(query, value);
  }
  platform::SecretStatus remove(const platform::SecretQuery& query) override {
    prompt(query);
    return inner_.remove(query);
  }

  int prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  int promptsOnTheInterfaceThread() {
    std::lock_guard lock(mutex_);
    return on_interface_thread_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    is_released_ = true;
    released_.notify_all();
  }
  // Once its prompt is answered, the keyring refuses its items' reads with `status`; the other
  // items read as they are.
  void refuseReads(platform::SecretStatus status) { refusal_ = status; }
  Kind kind() const override { return inner_.kind(); }

  static bool identityItem(const platform::SecretQuery& query) {
    const auto identity = signalling::identityQuery();
    return query.service == identity.service && query.account == identity.account;
  }
  static bool accountOrViewersItem(const platform::SecretQuery& query) {
    return query.service == backend::AccountSessionStore::kService || query.service == signalling::kTrustedViewersService;
  }

 private:
  void prompt(const platform::SecretQuery& query) {
    if (!items_(query)) return;
    std::unique_lock lock(mutex_);
    ++prompts_;
    if (std::this_thread::get_id() == interface_thread_) ++on_interface_thread_;
    released_.wait_for(lock, std::chrono::duration<double>(limit_), [&] { return is_released_; });
  }

  platform::SecretStore& inner_;
  const double limit_;
  const Items items_;
  const std::thread::id interface_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable released_;
  bool is_released_ = false;
  int prompts_ = 0;
  std::optional<platform::SecretStatus> refusal_;  // set before the window opens
  int on_interface_thread_ = 0;
};

// A private session bus with the desktop's accessibility bus on it (at-spi-bus-launcher), for
// reading the window's tree as a screen reader does. Started before the application, which
// joins the accessibility bus as it starts; stopped, and its folder removed, at the end.
class AccessibilityBus {
 public:
  // Nothing when the programs are missing or do not come up.
  static std::unique_ptr<AccessibilityBus> start() {
    auto bus = std::unique_ptr<AccessibilityBus>(new AccessibilityBus);
    char folder[] = "/tmp/kv-a11y-XXXXXX";
    if (!mkdtemp(folder)) return nullptr;
    bus->folder_ = folder;
    // Each bus's socket under a runtime folder of our own, away from any other session's.
    setenv("XDG_RUNTIME_DIR", folder, 1);
    const std::string socket = (bus->folder_ / "bus").string();
    bus->session_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket});
    if (bus->session_ < 0 || !appears(socket)) return nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    bus->launcher_ = spawn({KV_AT_SPI_BUS_LAUNCHER, "--launch-immediately"});
    if (bus->launcher_ < 0 || !appears(bus->folder_ / "at-spi" / "bus")) return nullptr;
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    running_ = bus.get();
    return bus;
  }
  ~AccessibilityBus() { stop(); }
  // Stops the bus and removes its folder: also for a program that must end without unwinding.
  void stop() {
    for (pid_t* pid : {&launcher_, &session_}) {
      if (*pid <= 0) continue;
      kill(*pid, SIGTERM);
      waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
    if (running_ == this) running_ = nullptr;
  }
  static AccessibilityBus* running() { return running_; }

 private:
  AccessibilityBus() = default;
  static pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  }
  static bool appears(const std::filesystem::path& path) {
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(path);
  }

  static inline AccessibilityBus* running_ = nullptr;
  std::filesystem::path folder_;
  pid_t session_ = -1;
  pid_t launcher_ = -1;
};

// One node of the accessible tree as the reader script prints it.
struct AccessibleNode {
  int depth = 0;
  QString role, name, description;
  bool showing = false, enabled = false, sensitive = false, focusable = false;
  // As a screen reader tells it: enabled and sensitive together, or neither.
  bool usable() const { return enabled && sensitive; }
  bool unusable() const { return !enabled && !sensitive; }
};

// The application's accessible tree over AT-SPI, read while the window keeps answering.
std::vector<AccessibleNode> readAccessibleTree() {
  QProcess reader;
  reader.start(KV_SYSTEM_PYTHON3, {KV_READ_ACCESSIBLE_TREE, QCoreApplication::applicationName()});
  EXPECT_TRUE(spin([&] { return reader.state() == QProcess::NotRunning; }, 60));
  EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
  std::vector<AccessibleNode> nodes;
  for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.isEmpty()) continue;
    nodes.push_back({object["depth"].toInt(), object["role"].toString(), object["name"].toString(),
                     object["description"].toString(), object["showing"].toBool(), object["enabled"].toBool(),
                     object["sensitive"].toBool(), object["focusable"].toBool()});
  }
  return nodes;
}

const AccessibleNode* findNode(const std::vector<AccessibleNode>& nodes, const QString& role, const QString& name);

// The tree once it shows `ready` (the window's entrance and timers still moving it), read again
// for at most `seconds`; the last reading otherwise.
std::vector<AccessibleNode> readAccessibleTreeWhen(const std::function<bool(const std::vector<AccessibleNode>&)>& ready,
                                                   double seconds = 10) {
  QElapsedTimer clock;
  clock.start();
  std::vector<AccessibleNode> nodes = readAccessibleTree();
  while (!ready(nodes) && clock.elapsed() < seconds * 1000) {
    spin([] { return false; }, 0.3);
    nodes = readAccessibleTree();
  }
  return nodes;
}

const AccessibleNode* findNode(const std::vector<AccessibleNode>& nodes, const QString& role, const QString& name) {
  for (const auto& node : nodes) {
    if (node.role == role && node.name == name) return &node;
  }
  return nullptr;
}

std::string dump(const std::vector<AccessibleNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) {
    text += std::string(static_cast<std::size_t>(node.depth) * 2, ' ') + node.role.toStdString() + " \"" +
            node.name.toStdString() + "\"" + (node.description.isEmpty() ? "" : " (" + node.description.toStdString() + ")") +
            (node.enabled ? "" : " disabled") + (node.sensitive ? "" : " insensitive") + "\n";
  }
  return text;
}

class InterfaceWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    prompting_.release();
    keyring_.release();
    WindowTest::TearDown();
  }

  void open(platform::SecretStore* secrets = nullptr) {
    DesktopApp::Options options = standInOptions();
    if (secrets) options.shell.secrets = secrets;
    WindowTest::open(options);
  }

  // Counts the interface thread's longest wait between two turns of a 20 ms timer from now on.
  void watchTheLoop() {
    clock_.start();
    last_turn_ = 0;
    longest_pause_ = 0;
    ticker_.disconnect();
    QObject::connect(&ticker_, &QTimer::timeout, [this] {
      longest_pause_ = std::max(longest_pause_, clock_.elapsed() - last_turn_);
      last_turn_ = clock_.elapsed();
    });
    ticker_.start(20);
  }

  // Signed in, with the stand-in's update feed.
  void openWithUpdateFeed(const std::string& email) {
    DesktopApp::Options options = standInOptions();
    options.feed_url = FeedUpdateController::feedUrl(options.shell.service_config);
    WindowTest::open(options);
    signIn(email);
  }

  QQuickItem* focused() { return window()->activeFocusItem(); }
  QString focusedName() {
    QQuickItem* item = focused();
    return item ? item->objectName() : QString("<none>");
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window(), key, modifiers);
    spin([] { return false; }, 0.05);
  }

  // The names of the controls Tab reaches from the top of the screen, once round. Each one, on
  // reaching it, shows its focus ring and stands whole inside the window.
  QStringList tabChain() {
    window()->contentItem()->forceActiveFocus();
    QStringList chain;
    std::vector<QQuickItem*> seen;
    for (int step = 0; step < 60; ++step) {
      press(Qt::Key_Tab);
      QQuickItem* item = focused();
      if (!item || item == window()->contentItem()) break;
      if (std::find(seen.begin(), seen.end(), item) != seen.end()) break;
      seen.push_back(item);
      const QString name = item->objectName().isEmpty() ? item->metaObject()->className() : item->objectName();
      chain << name;
      if (item->inherits("QQuickTextInput")) continue;  // its caret marks it
      const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(area))
          << name.toStdString() << " is not scrolled into view";
      EXPECT_TRUE(ringShown(item)) << name.toStdString() << " shows no focus ring";
    }
    return chain;
  }

  static bool ringShown(QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == "focusRing") return child->isVisible();
    }
    return false;
  }

  // Moves the keyboard's focus to the control of that name with Tab; false when Tab never gets there.
  bool tabTo(const QString& name) {
    window()->contentItem()->forceActiveFocus();
    for (int step = 0; step < 60; ++step) {
      press(Qt::Key_Tab);
      if (focusedName() == name) return true;
    }
    return false;
  }

  platform::FakeSecretStore store_beneath_;
  // This machine's key, held until released.
  PromptingSecretStore prompting_{store_beneath_, 6, PromptingSecretStore::identityItem};
  // The account's saved session and its trusted viewers: every call held two seconds.
  PromptingSecretStore keyring_{store_beneath_, 2, PromptingSecretStore::accountOrViewersItem};
  QElapsedTimer clock_;
  QTimer ticker_;
  qint64 last_turn_ = 0, longest_pause_ = 0;
};

TEST_F(InterfaceWindowTest, TheWindowKeepsDrawingWhileTheKeyringHoldsThisMachinesKey) {
  open(&prompting_);
  // The interface thread's longest wait between two turns of a 20 ms timer, and the frames drawn.
  watchTheLoop();
  const qint64& longest = longest_pause_;
  int frames = 0;
  QObject::connect(window(), &QQuickWindow::frameSwapped, [&] { ++frames; });

  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }));
  ASSERT_TRUE(spin([&] { return prompting_.prompts() > 0; }, 5)) << "the identity key was never asked for";
  // While the keyring asks, the window answers and draws, without the code's row.
  const int frames_before = frames;
  for (int i = 0; i < 10; ++i) {
    window()->update();
    spin([] { return false; }, 0.1);
  }
  EXPECT_GT(frames, frames_before + 5);
  EXPECT_FALSE(isShown("identityCodeRow"));
  EXPECT_LT(longest, 500) << "the interface thread stood still for " << longest << " ms";
  saveArtifact(grab(), "keyring_asking.png");

  prompting_.release();
  ASSERT_TRUE(spin([&] { return isShown("identityCode"); }, 5));
  EXPECT_EQ(text("identityCode").size(), 14);
}

// Start-up restores the account, sign-in saves it, and an account device's pairing checks and
// records the viewer's trust, each through a keyring that takes two seconds a call: none of it
// waits on the interface thread.
TEST_F(InterfaceWindowTest, TheWindowKeepsAnsweringWhileTheKeyringHoldsTheAccountAndItsViewers) {
  const auto work = std::filesystem::temp_directory_path() / ("kv-keyring-window-" + platform::Uuid::random().text());
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{work};
  open(&keyring_);
  watchTheLoop();
  EXPECT_TRUE(spin([&] { return keyring_.prompts() > 0; }, 5)) << "the saved session was never asked for";
  signIn("lee@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }));
  ASSERT_TRUE(spin([&] { return host().account().is_online.get(); })) << "the account's presence never came up";

  // An account device asks to connect; the viewer program comes in through its invitation.
  ASSERT_GE(standin_.presenceSend(control_loop_, tenant_,
                                  R"({"kind":"connect","from":{"id":"ipad-1","name":"Kim's iPad","kind":"ios"}})"),
            1);
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); }));
  QProcess viewer;
  ASSERT_TRUE(startLoopbackViewer(viewer, KV_VIEWER_BINARY, work / "viewer", "Pocket Viewer", *host().invitation_url.get()));
  ASSERT_TRUE(spin([&] { return isShown("requestCard"); }, 40)) << host().state.get();
  click("allowControlButton");
  ASSERT_TRUE(spin([&] { return host().is_streaming.get(); }, 30)) << host().state.get();
  // The viewer is recorded as trusted, and the list read back, behind the keyring.
  ASSERT_TRUE(spin([&] { return host().approved_viewers.get().size() == 1; }, 30));
  EXPECT_EQ(host().approved_viewers.get()[0].name, "Pocket Viewer");

  EXPECT_LT(longest_pause_, 500) << "the interface thread stood still for " << longest_pause_ << " ms";
  EXPECT_GE(keyring_.prompts(), 4);  // restore, save, the list, the trust check, the trust
  EXPECT_EQ(keyring_.promptsOnTheInterfaceThread(), 0);
  host().stop(session::texts::kSharingStopped, false);
  viewer.kill();
  viewer.waitForFinished(5000);
}

// The keyring holds this machine's key from start-up until after "Create an invitation" is
// clicked: the window opens without waiting for it, answers and shows the start under way while
// the keyring asks, and shows the code once the keyring answers. No call waits on the interface
// thread.
TEST_F(InterfaceWindowTest, TheWindowKeepsAnsweringWhileTheKeyringHoldsTheKeyAsAnInvitationIsCreated) {
  QElapsedTimer opening;
  opening.start();
  open(&prompting_);
  const qint64 open_ms = opening.elapsed();
  watchTheLoop();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  ASSERT_TRUE(spin([&] { return prompting_.prompts() > 0; }, 5)) << "the identity key was never asked for";
  spin([] { return false; }, 1);  // the screen's entrance

  click("createInvitationButton");
  // Feedback at once, and the window keeps answering while the keyring asks.
  EXPECT_TRUE(spin([&] { return isShown("statusSpinner"); }, 0.5));
  for (int i = 0; i < 20; ++i) {
    window()->update();
    spin([] { return false; }, 0.1);
  }
  EXPECT_FALSE(host().invitation_url.get());
  EXPECT_TRUE(host().is_hosting.get());
  saveArtifact(grab(), "keyring_asking_at_invitation.png");

  prompting_.release();
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10)) << host().state.get();
  EXPECT_TRUE(host().invitation_url.get());
  EXPECT_FALSE(host().error_message.get());
  saveArtifact(grab(), "keyring_answered_invitation.png");
  EXPECT_LT(longest_pause_, 500) << "the interface thread stood still for " << longest_pause_ << " ms";
  EXPECT_EQ(prompting_.promptsOnTheInterfaceThread(), 0);
  std::printf("window opened in %lld ms; longest pause %lld ms\n", static_cast<long long>(open_ms),
              static_cast<long long>(longest_pause_));
  host().stop(session::texts::kSharingStopped, false);
}

// A keyring that cannot give the key, once it answers, ends the start as a start that cannot
// open does: the sentence shows and nothing is shared.
TEST_F(InterfaceWindowTest, AKeyringThatCannotGiveTheKeyEndsTheInvitationWithTheSentence) {
  store_beneath_.setKind(platform::SecretStore::Kind::keyring);
  prompting_.refuseReads(-25308);
  open(&prompting_);
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);  // the screen's entrance
  click("createInvitationButton");
  EXPECT_TRUE(spin([&] { return isShown("statusSpinner"); }, 0.5));
  prompting_.release();
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }, 10)) << host().state.get();
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 2));
  const std::string sentence = text("signedOutError").toStdString();
  EXPECT_NE(sentence.find("identity key cannot be read"), std::string::npos) << sentence;
  EXPECT_NE(sentence.find(signalling::kKeyringIdentityAdvice), std::string::npos) << sentence;
  EXPECT_TRUE(spin([&] { return !isShown("statusSpinner"); }, 2));
  EXPECT_FALSE(host().invitation_url.get());
  saveArtifact(grab(), "keyring_refused_invitation.png");
}

// The keyring's unlock prompt dismissed at start-up: the window says so at once, before any
// invitation is asked for, and nothing is made.
TEST_F(InterfaceWindowTest, AKeyringPromptDismissedAtStartUpIsSaidInTheWindow) {
  store_beneath_.setKind(platform::SecretStore::Kind::keyring);
  prompting_.refuseReads(platform::kSecretLocked);
  open(&prompting_);
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  prompting_.release();
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 10));
  const std::string sentence = text("signedOutError").toStdString();
  EXPECT_NE(sentence.find("password prompt was dismissed"), std::string::npos) << sentence;
  EXPECT_NE(sentence.find(signalling::kKeyringIdentityAdvice), std::string::npos) << sentence;
  EXPECT_FALSE(host().is_hosting.get());
  EXPECT_EQ(store_beneath_.itemCount(true) + store_beneath_.itemCount(false), 0u);
  saveArtifact(grab(), "keyring_dismissed_at_start.png");
}

TEST_F(InterfaceWindowTest, TheKeyboardReachesAndPressesEveryActionOfTheSignedOutScreen) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);  // the screen's entrance
  const QStringList chain = tabChain();
  for (const char* name : {"appleButton", "googleButton", "emailButton", "link:Terms of Use", "link:Privacy Policy",
                           "createInvitationButton"}) {
    EXPECT_TRUE(chain.contains(name)) << name << " is not in " << chain.join(", ").toStdString();
  }
  ASSERT_TRUE(tabTo("link:Terms of Use"));
  saveArtifact(grab(), "keyboard_signed_out.png");
  // Enter and Space press the link under the focus.
  press(Qt::Key_Return);
  ASSERT_EQ(recorder_.opened.size(), 1);
  EXPECT_EQ(recorder_.opened.back(), QUrl("https://kestrelvane.app/terms"));
  press(Qt::Key_Tab);
  EXPECT_EQ(focusedName(), "link:Privacy Policy");
  press(Qt::Key_Space);
  ASSERT_EQ(recorder_.opened.size(), 2);
  EXPECT_EQ(recorder_.opened.back(), QUrl("https://kestrelvane.app/privacy"));

  // Enter on "Email" opens the e-mail step; its controls are in the chain in turn.
  ASSERT_TRUE(tabTo("emailButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("otherWaysButton"); }, 5));
  const QStringList email_chain = tabChain();
  EXPECT_TRUE(email_chain.contains("otherWaysButton")) << email_chain.join(", ").toStdString();
  ASSERT_TRUE(tabTo("otherWaysButton"));
  saveArtifact(grab(), "keyboard_email_step.png");
  press(Qt::Key_Enter);
  ASSERT_TRUE(spin([&] { return isShown("emailButton"); }, 5));
  // The pressed button went away with its step: the focus went on, not with it.
  ASSERT_TRUE(focused());
  EXPECT_TRUE(focused()->isVisible()) << focusedName().toStdString();
}

TEST_F(InterfaceWindowTest, TheKeyboardReachesEveryActionOfTheSignedInScreenAndSignsOut) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }));
  ASSERT_TRUE(spin([&] { return !host().displays.get().empty(); }));
  spin([] { return false; }, 0.5);
  const QStringList chain = tabChain();
  for (const char* name : {"accountButton", "createInvitationButton", "displayPicker", "frameRatePicker",
                           "resolutionPicker", "autoApproveSwitch", "networkHelpButton", "usageStatsSwitch"}) {
    EXPECT_TRUE(chain.contains(name)) << name << " is not in " << chain.join(", ").toStdString();
  }
  ASSERT_TRUE(tabTo("resolutionPicker"));
  saveArtifact(grab(), "keyboard_signed_in_picker.png");
  // Enter opens a picker's options; Escape closes them.
  QQuickItem* picker = focused();
  auto* options = picker->property("popup").value<QObject*>();
  ASSERT_TRUE(options);
  press(Qt::Key_Return);
  EXPECT_TRUE(spin([&] { return options->property("visible").toBool(); }, 2)) << focusedName().toStdString();
  press(Qt::Key_Escape);
  EXPECT_TRUE(spin([&] { return !options->property("visible").toBool(); }, 2));

  // The help sheet opens on Enter and closes on Escape.
  ASSERT_TRUE(tabTo("networkHelpButton"));
  saveArtifact(grab(), "keyboard_signed_in_help_button.png");
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 5));
  saveArtifact(grab(), "keyboard_help_sheet.png");
  press(Qt::Key_Escape);
  EXPECT_TRUE(spin([&] { return !isShown("helpSheetTitle"); }, 5));

  // The avatar: Enter opens the popover with "Sign Out" focused, Escape closes it, and the
  // keyboard alone signs out.
  ASSERT_TRUE(tabTo("accountButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "signOutButton");
  saveArtifact(grab(), "keyboard_account_popover.png");
  press(Qt::Key_Escape);
  EXPECT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "accountButton");
  press(Qt::Key_Space);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  press(Qt::Key_Return);
  EXPECT_TRUE(spin([&] { return isShown("signedOutScreen"); }, 5));
  EXPECT_FALSE(host().account().user.get().has_value());
}

TEST_F(InterfaceWindowTest, TheInvitationComesIntoViewAndALiveSessionIsNotEndedByANewOne) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  EXPECT_EQ(window()->size(), QSize(600, 760));
  spin([] { return false; }, 1);  // the screen's entrance
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); })) << host().error_message->value_or("");
  // The code is scrolled whole into the window.
  ASSERT_TRUE(spin([&] {
    QQuickItem* code = shown("qrFrame");
    if (!code) return false;
    const QRectF area = code->mapRectToScene(QRectF(0, 0, code->width(), code->height()));
    return QRectF(0, 0, window()->width(), window()->height()).contains(area);
  }, 5));
  saveArtifact(grab(), "signed_out_invitation_in_view.png");
  // While sharing, no "Create an invitation" stands ready to end it unasked.
  QQuickItem* row = item("noAccountRow");
  ASSERT_TRUE(row);
  EXPECT_TRUE(spin([&] { return row->opacity() == 0 && !row->isEnabled(); }, 2));
  host().stop(session::texts::kSharingStopped, false);
  EXPECT_TRUE(spin([&] { return row->opacity() == 1 && row->isEnabled(); }, 5));
}

TEST_F(InterfaceWindowTest, SigningInFromAScrolledScreenOpensTheNextOneAtTheTop) {
  open();
  window()->resize(520, 600);
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen") && window()->height() == 600; }));
  spin([] { return false; }, 1);
  QQuickItem* bar = item("topBar");
  ASSERT_TRUE(bar);
  // The invitation's code below the rest scrolls the screen down.
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10)) << host().error_message->value_or("");
  spin([] { return false; }, 0.3);
  ASSERT_LT(bar->mapToScene(QPointF(0, 0)).y(), -10) << "the signed-out screen did not scroll";
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }));
  spin([] { return false; }, 0.3);
  EXPECT_EQ(bar->mapToScene(QPointF(0, 0)).y(), 0);
  saveArtifact(grab(), "signed_in_after_scrolled_sign_in.png");
}

// The card's grey at a point, as a share of white: the mean of its channels, which must agree.
double cardGrey(const QImage& image, QQuickItem* card, QPointF at) {
  const QRgb pixel = image.pixel(card->mapToScene(at).toPoint());
  EXPECT_NEAR(qRed(pixel), qBlue(pixel), 3);
  return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0 / 255;
}

TEST_F(InterfaceWindowTest, TheThisMacCardShowsTheRootWindowsPictureElseTheGreyWash) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("thisMacCard"); }));
  QQuickItem* card = shown("thisMacCard");
  // No picture on the root window and none in the desktop's settings: the wash from grey 0.2
  // (top leading) to 0.12 (bottom trailing) under the darkening from 0.12 to 0.62 black.
  spin([] { return false; }, 1);
  ASSERT_FALSE(shown("thisMacWallpaper"));
  QImage image = grab("this_mac_card_wash.png");
  const double w = card->width(), h = card->height();
  EXPECT_NEAR(cardGrey(image, card, {20, 4}), 0.2 * 0.88, 0.02);
  EXPECT_NEAR(cardGrey(image, card, {w - 20, h - 3}), 0.12 * 0.38, 0.02);

  // A wallpaper setter's picture on the root window is the card's background.
  test_support::X11TestClient desktop(testDisplayName());
  desktop.publishWallpaper(1280, 900, [](int, int) { return 0x2050D0u; });
  app_->interface().signedInModel().refreshWallpaper();
  ASSERT_TRUE(spin([&] { return shown("thisMacWallpaper") != nullptr; }, 10));
  image = grab("this_mac_card_root_picture.png");
  const QRgb top = image.pixel(card->mapToScene(QPointF(w / 2, 6)).toPoint());
  EXPECT_GT(qBlue(top), qRed(top) + 60);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XDeleteProperty(desktop.display(), desktop.root(), XInternAtom(desktop.display(), name, False));
  }
  desktop.sync();
}

TEST_F(InterfaceWindowTest, AScreenReaderReadsEveryControlAndTextByNameAndNothingHidden) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);
  // No node is nameless or a stray separator; hidden controls are not in the tree.
  const auto checkAll = [](const std::vector<AccessibleNode>& nodes) {
    for (const auto& node : nodes) {
      if (node.depth < 2) continue;  // the application and its windows
      EXPECT_FALSE(node.name.trimmed().isEmpty() || node.name.trimmed() == ".")
          << node.role.toStdString() << " \"" << node.name.toStdString() << "\"\n" << dump(nodes);
    }
  };
  auto nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "label", "for any device.") != nullptr; });
  checkAll(nodes);
  EXPECT_FALSE(findNode(nodes, "push button", "Account")) << "the hidden avatar is in the tree";
  for (const char* button : {"Continue with Apple", "Continue with Google", "Continue with Email", "Terms of Use",
                             "Privacy Policy", "Create an invitation"}) {
    EXPECT_TRUE(findNode(nodes, "push button", button)) << button << "\n" << dump(nodes);
  }
  for (const char* text : {"REMOTE DESKTOP FOR MAC", "Your Mac. Zero distance.", "No account?", "for any device.",
                           "By continuing, you agree to the Terms of Use and Privacy Policy."}) {
    EXPECT_TRUE(findNode(nodes, "label", text)) << text << "\n" << dump(nodes);
  }
  const AccessibleNode* apple = findNode(nodes, "push button", "Continue with Apple");
  ASSERT_TRUE(apple);
  EXPECT_TRUE(apple->usable()) << dump(nodes);

  // The e-mail step's "Send code" reads as not usable until there is an address.
  click("emailButton");
  ASSERT_TRUE(spin([&] { return isShown("sendCodeButton"); }, 5));
  nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "push button", "Send code") != nullptr; });
  const AccessibleNode* send = findNode(nodes, "push button", "Send code");
  ASSERT_TRUE(send) << dump(nodes);
  EXPECT_TRUE(send->unusable()) << "a disabled button reads as usable\n" << dump(nodes);
  click("otherWaysButton");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton"); }, 5));

  // The invitation's code is described by the link it carries.
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10));
  nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "label", "Expires after 2 minutes.") != nullptr; });
  checkAll(nodes);
  const AccessibleNode* code = findNode(nodes, "image", "QR code of the invitation");
  ASSERT_TRUE(code) << dump(nodes);
  EXPECT_EQ(code->description.toStdString(), host().invitation_url.get().value_or(""));
  EXPECT_TRUE(findNode(nodes, "label", "Expires after 2 minutes.")) << dump(nodes);

  // Signed in while sharing: the status, the stop button and this machine's code are read; the
  // hidden "Create invitation" is not.
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen") && isShown("identityCode"); }));
  const QString code_text = text("identityCode");
  nodes = readAccessibleTreeWhen([&](const auto& tree) { return findNode(tree, "label", code_text) != nullptr; });
  checkAll(nodes);
  EXPECT_TRUE(findNode(nodes, "label", "Waiting for a device to scan the invitation")) << dump(nodes);
  EXPECT_TRUE(findNode(nodes, "label", code_text)) << dump(nodes);
  // The stream's pickers are locked while sharing, and read so.
  const AccessibleNode* resolution = findNode(nodes, "combo box", "Resolution");
  ASSERT_TRUE(resolution) << dump(nodes);
  EXPECT_TRUE(resolution->unusable()) << "a locked picker reads as usable\n" << dump(nodes);
  const AccessibleNode* approve = findNode(nodes, "check box", "Approve new devices automatically");
  ASSERT_TRUE(approve) << dump(nodes);
  EXPECT_TRUE(approve->usable()) << dump(nodes);
  int stop_buttons = 0, create_buttons = 0;
  for (const auto& node : nodes) {
    if (node.depth == 1 && node.role == "frame" && &node != &nodes[1]) break;  // the main window only
    stop_buttons += node.role == "push button" && node.name == "Stop sharing";
    create_buttons += node.role == "push button" && node.name == "Create invitation";
  }
  EXPECT_EQ(stop_buttons, 1);
  EXPECT_EQ(create_buttons, 0) << dump(nodes);

  // Sharing stopped, the pickers are free again.
  host().stop(session::texts::kSharingStopped, false);
  nodes = readAccessibleTreeWhen([](const auto& tree) {
    const AccessibleNode* picker = findNode(tree, "combo box", "Resolution");
    return picker && picker->usable();
  });
  const AccessibleNode* freed = findNode(nodes, "combo box", "Resolution");
  ASSERT_TRUE(freed) << dump(nodes);
  EXPECT_TRUE(freed->usable()) << dump(nodes);
}

TEST_F(InterfaceWindowTest, TheUpdateResultFollowsTheWindowsDarkLook) {
  openWithUpdateFeed("cy@example.com");
  standin_.settings(control_loop_, tenant_,
                    {{"release", {{"version", "9.0"}, {"build", 900001}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
  ASSERT_TRUE(spin([&] { return isShown("updatesCheckButton"); }));
  click("updatesCheckButton");
  ASSERT_TRUE(spin([&] { return app_->updateWindow() && app_->updateWindow()->isVisible(); }));
  spin([] { return false; }, 0.3);
  const QImage box = app_->updateWindow()->grab().toImage();
  saveArtifact(box, "update_available_window_dark.png");
  const QRgb corner = box.pixel(3, box.height() / 2);
  EXPECT_LT(qGray(corner), 60) << "the message box is drawn light";
  EXPECT_EQ(QColor(corner).name(), window()->color().name());
  app_->updateWindow()->close();
}

// The bright ink of a window's title as the window manager draws it in its frame, read from the
// screen: its pixels near white (the title's colour), and the whole framed window's picture.
struct TitleBar {
  QImage framed;
  int ink = 0;
};
bool isFramed(QWidget& window) { return window.isVisible() && window.frameGeometry().top() < window.geometry().top(); }
// Waits for the window manager's frame around a shown window; a window it did not take up (its
// map request missed while it was busy) is mapped once more.
bool waitForFrame(QWidget& window) {
  if (spin([&] { return isFramed(window); }, 10)) return true;
  window.hide();
  spin([] { return false; }, 0.3);
  window.show();
  return spin([&] { return isFramed(window); }, 10);
}
TitleBar titleBarOf(QWidget& window) {
  const QRect frame = window.frameGeometry();
  TitleBar bar;
  bar.framed = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
  // Between the frame's icon on the left and its three buttons on the right.
  const int bar_height = window.geometry().top() - frame.top();
  for (int y = 0; y < bar_height; ++y) {
    for (int x = bar_height + 4; x < bar.framed.width() - 3 * bar_height; ++x) {
      const QColor c = bar.framed.pixelColor(x, y);
      if (std::min({c.red(), c.green(), c.blue()}) >= 200) ++bar.ink;
    }
  }
  return bar;
}

// A window manager (openbox) on the test's X server for the length of a test, its settings in a
// home folder of its own that goes with it: windows get frames, and the activation moves between
// them as on a desktop.
class WindowManager {
 public:
  WindowManager() : home_(std::filesystem::temp_directory_path() / ("kv-openbox-" + platform::Uuid::random().text())) {
    std::filesystem::create_directories(home_);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home_.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / "config").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((home_ / "cache").string()));
    openbox_.setProcessEnvironment(environment);
    openbox_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openbox_.start("openbox", {"--sm-disable"});
  }
  ~WindowManager() {
    openbox_.kill();
    openbox_.waitForFinished(5000);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  // Whether it came up and manages windows: it redirects the root window's children and names
  // itself on the root window.
  bool manages() {
    if (!openbox_.waitForStarted(10'000)) return false;
    test_support::X11TestClient x11(testDisplayName());
    const Atom wm_check = XInternAtom(x11.display(), "_NET_SUPPORTING_WM_CHECK", False);
    const bool managing = spin([&] {
      XWindowAttributes attributes{};
      XGetWindowAttributes(x11.display(), x11.root(), &attributes);
      int count = 0;
      Atom* names = XListProperties(x11.display(), x11.root(), &count);
      const bool named = names && std::find(names, names + count, wm_check) != names + count;
      if (names) XFree(names);
      return named && (attributes.all_event_masks & SubstructureRedirectMask) != 0;
    }, 10);
    spin([] { return false; }, 1);  // a window mapped while it still starts up may be left unmanaged
    return managing;
  }

 private:
  std::filesystem::path home_;
  QProcess openbox_;
};

// Under a real window manager the update result shows its whole title in the frame's bar: as
// much of it is drawn as in a window with room to spare.
TEST_F(InterfaceWindowTest, TheUpdateResultShowsItsWholeTitleUnderAWindowManager) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";

  // The same title in a window with room to spare: the whole title's ink.
  QWidget wide;
  wide.setWindowTitle("Software Update");
  wide.resize(900, 200);
  wide.show();
  ASSERT_TRUE(waitForFrame(wide)) << "no frame drawn";
  spin([] { return false; }, 0.5);
  const TitleBar whole = titleBarOf(wide);
  saveArtifact(whole.framed, "update_window_title_reference.png");
  wide.close();
  ASSERT_GT(whole.ink, 40) << "no title read from the frame";

  openWithUpdateFeed("di@example.com");
  // A newer release, then this build's own: a long text and a short one.
  for (const auto& [build, picture] : {std::pair{900001, "update_window_available_framed.png"},
                                       std::pair{1, "update_window_up_to_date_framed.png"}}) {
    standin_.settings(control_loop_, tenant_,
                      {{"release", {{"version", "9.0"}, {"build", build}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
    ASSERT_TRUE(spin([&] { return isShown("updatesCheckButton") && shown("updatesCheckButton")->isEnabled(); }));
    QWidget* const before = app_->updateWindow();
    click("updatesCheckButton");
    QWidget* box = nullptr;
    ASSERT_TRUE(spin([&] {
      box = app_->updateWindow();
      return box && box != before && box->isVisible();
    }, 30)) << picture << ": no new result shown";
    ASSERT_TRUE(waitForFrame(*box)) << picture << ": not framed";
    spin([] { return false; }, 0.5);
    const TitleBar shown = titleBarOf(*box);
    saveArtifact(shown.framed, picture);
    EXPECT_GE(shown.ink, whole.ink * 97 / 100) << picture << ": the title is cut: " << shown.ink << " of " << whole.ink
                                               << " bright pixels at a width of " << box->width();
    // Its texts stand whole in the box.
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty()) continue;
      const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
      EXPECT_GE(label->height(), needed) << label->text().toStdString();
      if (!label->wordWrap()) {
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
      }
    }
    box->close();
  }
}

TEST_F(InterfaceWindowTest, EveryHairlineIsDrawnAtEveryWindowWidth) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("streamSettingsPanel"); }));
  int checked = 0;
  for (int width = 520; width <= 640; width += 7) {
    window()->resize(width, 760);
    ASSERT_TRUE(spin([&] { return window()->width() == width; }, 5));
    reveal(shown("streamSettingsPanel"));
    const QImage image = grabSettled(window(), 0.15);
    for (QQuickItem* line : visualItems(window())) {
      if (line->objectName() != "hairline" || !line->isVisible() || line->width() < 40) continue;
      // Whole device pixels: a thinner line covers no pixel's centre at some heights of the
      // column above it, and a renderer that samples centres (the GPU's) leaves it out.
      const double pixels = line->height() * window()->effectiveDevicePixelRatio();
      EXPECT_GE(pixels, 1);
      EXPECT_EQ(pixels, std::round(pixels));
      const QPointF at = line->mapToScene(QPointF(line->width() / 2, 0));
      const int row = static_cast<int>(std::ceil(at.y() - 0.5));
      if (row < 4 || row > image.height() - 4) continue;
      int brightest = 0;
      for (int r = row - 1; r <= row + 1; ++r) brightest = std::max(brightest, qGray(image.pixel(static_cast<int>(at.x()), r)));
      const int around = qGray(image.pixel(static_cast<int>(at.x()), row - 3));
      EXPECT_GE(brightest - around, 8) << "the hairline at y " << at.y() << " is not drawn at width " << width;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

// The visible texts of the window that are cut off (elided or stopped at a line count).
QStringList truncatedTexts(QQuickWindow* window) {
  QStringList cut;
  for (QQuickItem* text : visualItems(window)) {
    if (text->isVisible() && text->property("truncated").toBool()) cut << text->property("text").toString();
  }
  return cut;
}

TEST_F(InterfaceWindowTest, NoTextIsCutOffAtTheNarrowestAndAWideWindow) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("thisMacStatus"); }));
  for (const QSize size : {QSize(520, 600), QSize(1280, 900)}) {
    window()->resize(size);
    ASSERT_TRUE(spin([&] { return window()->size() == size; }, 5));
    spin([] { return false; }, 0.3);
    EXPECT_EQ(truncatedTexts(window()).join(" | ").toStdString(), "") << size.width();
    // The status line stays clear of the card's button.
    QQuickItem* status = shown("thisMacStatus");
    QQuickItem* button = shown("createInvitationButton");
    ASSERT_TRUE(status && button);
    EXPECT_LE(status->mapToScene(QPointF(status->width(), 0)).x(), button->mapToScene(QPointF(0, 0)).x());
    reveal(shown("thisMacCard"));
    saveArtifact(grab(), "signed_in_" + std::to_string(size.width()) + "_wide.png");
  }
}

// How much of an item shows, its own opacity and its ancestors' together.
double shownOpacity(const QQuickItem* item) {
  double opacity = 1;
  for (; item; item = item->parentItem()) opacity *= item->opacity();
  return opacity;
}

// Where a text's letters are drawn in the window: its content box placed by its alignment, the
// part of it that the items clipping it let show.
QRectF drawnArea(const QQuickItem* text) {
  const double width = text->property("contentWidth").toDouble(), height = text->property("contentHeight").toDouble();
  const int horizontal = text->property("horizontalAlignment").toInt(), vertical = text->property("verticalAlignment").toInt();
  const double x = horizontal & Qt::AlignRight ? text->width() - width : horizontal & Qt::AlignHCenter ? (text->width() - width) / 2 : 0;
  const double y = vertical & Qt::AlignBottom ? text->height() - height : vertical & Qt::AlignVCenter ? (text->height() - height) / 2 : 0;
  QRectF area = text->mapRectToScene(QRectF(x, y, width, height));
  for (const QQuickItem* up = text->parentItem(); up; up = up->parentItem()) {
    if (up->clip()) area = area.intersected(up->mapRectToScene(QRectF(0, 0, up->width(), up->height())));
  }
  return area;
}

// What is wrong with the texts a person sees in the window (all of them, or those of the sheet
// `within` that lies over the screen): cut off, reaching out of the window's sides, or drawn
// over another text.
QStringList layoutFaults(QQuickWindow* window, QQuickItem* within = nullptr) {
  const QSizeF size = window->size();
  std::vector<std::pair<QString, QRectF>> texts;
  QStringList faults;
  for (QQuickItem* item : visualItems(window)) {
    if (!item->inherits("QQuickText") || !item->isVisible() || shownOpacity(item) < 0.05) continue;
    if (within && !within->isAncestorOf(item)) continue;
    const QString text = item->property("text").toString();
    if (text.trimmed().isEmpty()) continue;
    const QRectF area = drawnArea(item);
    if (area.bottom() <= 0 || area.top() >= size.height() || area.isEmpty()) continue;  // scrolled away
    if (item->property("truncated").toBool()) faults << "cut off: " + text;
    if (area.left() < -0.5 || area.right() > size.width() + 0.5) {
      faults << QString("out of the window (%1 to %2): %3").arg(area.left()).arg(area.right()).arg(text);
    }
    texts.emplace_back(text, area);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      const QRectF both = texts[i].second.intersected(texts[j].second);
      if (both.width() > 1.5 && both.height() > 1.5) faults << "over each other: " + texts[i].first + " / " + texts[j].first;
    }
  }
  return faults;
}

// The screen's column (or the sheet's, `sheet` and its `column` named) paged through from the
// top, a picture of each page saved as `<name>_<width>x<height>_<page>.png`; the faults of every
// page.
QStringList pageThrough(QQuickWindow* window, const std::string& name, const char* sheet = nullptr,
                        const char* sheet_column = nullptr) {
  QQuickItem* column = sheet_column ? shownIn(window, sheet_column) : nullptr;
  for (QQuickItem* item : visualItems(window)) {
    if (column) break;
    if (item->inherits("QQuickFlickable") && item->isVisible()) column = item;
  }
  QObject* popup = sheet ? window->findChild<QObject*>(sheet) : nullptr;
  QQuickItem* within = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
  const std::string size = std::to_string(window->width()) + "x" + std::to_string(window->height());
  QStringList faults;
  for (int page = 0; page < 12; ++page) {
    double most = 0;
    if (column) {
      most = std::max(0.0, column->property("contentHeight").toDouble() - column->height());
      column->setProperty("contentY", std::min(most, page * column->height() * 0.9));
    }
    const QImage picture = grabSettled(window, 0.3);
    saveArtifact(picture, name + "_" + size + "_" + std::to_string(page + 1) + ".png");
    for (const QString& fault : layoutFaults(window, within)) {
      if (!faults.contains(fault)) faults << fault;
    }
    if (!column || column->property("contentY").toDouble() >= most - 0.5) break;
  }
  if (column) column->setProperty("contentY", 0);
  return faults;
}

// Every screen at the narrowest window and at a full-screen one: no text cut off, out of the
// window or over another. Its pages are saved as pictures.
TEST_F(InterfaceWindowTest, EveryScreenKeepsItsTextsWholeAndApartAtTheNarrowestAndAFullScreenWindow) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);  // the screen's entrance
  const auto check = [&](const std::string& screen, const char* sheet = nullptr, const char* sheet_column = nullptr) {
    for (const QSize size : {QSize(520, 600), QSize(1920, 1080)}) {
      window()->resize(size);
      ASSERT_TRUE(spin([&] { return window()->size() == size; }, 5)) << size.width();
      spin([] { return false; }, 0.3);
      EXPECT_EQ(pageThrough(window(), "layout_" + screen, sheet, sheet_column).join("\n").toStdString(), "")
          << screen << " at " << size.width() << "x" << size.height();
    }
  };
  check("signed_out");
  click("emailButton");
  ASSERT_TRUE(spin([&] { return isShown("sendCodeButton"); }, 5));
  check("email_step");
  click("otherWaysButton");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton"); }, 5));
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10));
  check("signed_out_invitation");
  host().stop(session::texts::kSharingStopped, false);

  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen") && isShown("identityCode"); }));
  check("signed_in");
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10));
  check("signed_in_invitation");
  host().stop(session::texts::kSharingStopped, false);
  ASSERT_TRUE(spin([&] { return isShown("networkHelpButton"); }, 5));
  click("networkHelpButton");
  ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 5));
  check("help_sheet", "helpSheet", "helpSheetScroll");
}

// Where the texts of an item are drawn in the window: the item itself when it is a text, else
// the union of its shown texts.
QRectF drawnTexts(QQuickItem* item) {
  if (item->inherits("QQuickText")) return drawnArea(item);
  QRectF area;
  for (QQuickItem* child : item->childItems()) {
    if (child->isVisible()) area = area.united(drawnTexts(child));
  }
  return area;
}

std::string describe(const QRectF& area) {
  return QString("%1 to %2").arg(area.left()).arg(area.right()).toStdString();
}

// A long address, in the devices card's second step, the footer and the account popover, at the
// narrowest window and at the first size: each line stays inside its card (the popover inside the
// window), the local part gives way before the domain, and each is read out whole. A short
// address is shown as it is. Pictures of the long address at 520 wide are saved.
TEST_F(InterfaceWindowTest, ALongAddressGivesWayBeforeItsDomainAndIsReadWhole) {
  struct Case {
    std::string local, domain;
    bool shortened;  // the local part gives way in the card and the footer
    bool domain_whole;
  };
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  for (const Case& c : {Case{"maximilian.alexander.konstantinopoulos", "@research-laboratories.example.org", true, true},
                        Case{"ana", "@example.com", false, true},
                        // A domain too long to stand whole beside the shortest start gives way too.
                        Case{"anastasia", "@department-of-computational-linguistics-and-phonetics.research-laboratories.example.org",
                             true, false}}) {
    const std::string address = c.local + c.domain;
    const QString domain = QString::fromStdString(c.domain);
    signIn(address);
    ASSERT_TRUE(spin([&] { return isShown("emptyDevicesStep2") && isShown("accountStateText"); })) << address;
    spin([] { return false; }, 0.5);  // the screen's entrance

    // Its lines as a screen reader reads them: whole.
    const QString step = QString::fromStdString("Sign in as " + address), footer = QString::fromStdString("Signed in as " + address);
    const auto nodes = readAccessibleTreeWhen([&](const auto& tree) { return findNode(tree, "label", step) != nullptr; });
    EXPECT_TRUE(findNode(nodes, "label", step)) << dump(nodes);
    EXPECT_TRUE(findNode(nodes, "label", footer)) << dump(nodes);

    for (const QSize size : {QSize(520, 600), QSize(600, 760)}) {
      window()->resize(size);
      ASSERT_TRUE(spin([&] { return window()->size() == size; }, 5));
      spin([] { return false; }, 0.3);
      const std::string at = address + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height());
      const QRectF in_window(0, 0, size.width(), size.height());
      // A line inside `bounds`, its domain drawn after its local part, whole or given way; the
      // local part shortened when `shortened` says (either, in the popover, for a long address).
      const auto fits = [&](const char* name, const QRectF& bounds, std::optional<bool> shortened) {
        QQuickItem* line = shown(name);
        ASSERT_TRUE(line) << name;
        const QRectF area = drawnTexts(line);
        EXPECT_GE(area.left(), bounds.left() - 0.5) << name << " " << describe(area) << " " << at;
        EXPECT_LE(area.right(), bounds.right() + 0.5) << name << " " << describe(area) << " out of " << describe(bounds) << " " << at;
        QQuickItem* lead = line->findChild<QQuickItem*>("addressLead");
        QQuickItem* kept = line->findChild<QQuickItem*>("addressKept");
        ASSERT_TRUE(lead && kept) << name << " has no parts: " << line->property("text").toString().toStdString();
        if (shortened) {
          EXPECT_EQ(lead->property("truncated").toBool(), *shortened) << name << " " << at;
        }
        EXPECT_EQ(kept->property("text").toString(), domain) << name;
        EXPECT_EQ(kept->property("truncated").toBool(), !c.domain_whole) << name << " " << at;
        // Given way, the domain leaves the line its start and the local part's first letter.
        QQuickItem* shortest = line->findChild<QQuickItem*>("addressShortest");
        ASSERT_TRUE(shortest);
        EXPECT_GE(lead->property("contentWidth").toDouble(), shortest->implicitWidth() - 0.5) << name << " " << at;
        // The domain follows the local part without a gap or an overlap.
        EXPECT_NEAR(drawnArea(kept).left(), drawnArea(lead).right(), 0.5) << name << " " << at;
      };
      QQuickItem* card = shown("devicesList");
      ASSERT_TRUE(card);
      reveal(shown("emptyDevicesStep2"));
      fits("emptyDevicesStep2", card->mapRectToScene(QRectF(0, 0, card->width(), card->height())).intersected(in_window), c.shortened);
      const std::string picture = "long_address_" + std::to_string(size.width()) + "x" + std::to_string(size.height());
      if (c.shortened && c.domain_whole) saveArtifact(grab(), picture + "_devices.png");
      QQuickItem* column = shown("signedInScreen");
      reveal(shown("accountStateText"));
      fits("accountStateText", column->mapRectToScene(QRectF(0, 0, column->width(), column->height())).intersected(in_window), c.shortened);
      if (c.shortened && c.domain_whole) saveArtifact(grab(), picture + "_footer.png");

      click("accountButton");
      ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
      spin([] { return false; }, 0.3);
      fits("accountPopoverEmail", in_window, c.shortened ? std::nullopt : std::optional<bool>(false));
      if (c.shortened && c.domain_whole) saveArtifact(grab(), picture + "_popover.png");
      press(Qt::Key_Escape);
      ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
    }
    host().account().signOut();
    ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  }
}

// Ends the program, failing, when the interface thread stops turning for `limit` seconds or Qt
// says a layout is caught in a polish loop: a window in such a loop never gives the thread back,
// so the case could not fail by itself and would hang its run. While it lives, Qt's messages
// pass through it on their way.
class FreezeGuard {
 public:
  explicit FreezeGuard(double limit) : limit_(limit) {
    instance_ = this;
    previous_ = qInstallMessageHandler(&FreezeGuard::message);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { last_turn_ = now(); });
    last_turn_ = now();
    ticker_.start(50);
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopped_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
        if (now() - last_turn_ > limit_) fail(fmt::format("the interface thread has not turned for {} s", limit_));
      }
    });
  }
  ~FreezeGuard() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    watchdog_.join();
    qInstallMessageHandler(previous_);
    instance_ = nullptr;
  }
  // What the case is doing, for the failure's line.
  void doing(std::string what) {
    std::lock_guard lock(step_mutex_);
    step_ = std::move(what);
  }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  static void message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (instance_ && text.contains("polish() loop")) instance_->fail("Qt warned: " + text.toStdString());
    if (instance_ && instance_->previous_) instance_->previous_(type, context, text);
  }
  [[noreturn]] void fail(const std::string& why) {
    std::string step;
    {
      std::lock_guard lock(step_mutex_);
      step = step_;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string line = fmt::format("[  FAILED  ] {}.{}: {} while {}; the program ends here\n", test->test_suite_name(),
                                         test->name(), why, step);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The private X server ends with the program; the accessibility bus is ended here.
    if (AccessibilityBus* bus = AccessibilityBus::running()) bus->stop();
    _exit(1);
  }

  static inline FreezeGuard* instance_ = nullptr;
  const double limit_;
  QtMessageHandler previous_ = nullptr;
  QTimer ticker_;
  std::atomic<double> last_turn_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::mutex step_mutex_;
  std::string step_;
  std::thread watchdog_;
};

// The steps of a person who opened the account popover in a large window and closed it, made the
// window narrower in one step and clicks the avatar again, for a long and a short address at
// three widths: the popover shows within a second, inside the window and at a width that stays,
// and the interface thread keeps turning without a layout loop.
TEST_F(InterfaceWindowTest, TheAccountPopoverShowsAtOnceAfterTheWindowNarrows) {
  FreezeGuard guard(5);
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  for (const std::string& address : {std::string("alexandra.konstantinopoulou.longname.tests@subdomain.example-company.com"),
                                    std::string("ana@example.com")}) {
    signIn(address);
    ASSERT_TRUE(spin([&] { return isShown("accountButton"); })) << address;
    spin([] { return false; }, 0.5);  // the screen's entrance
    for (const int width : {520, 560, 600}) {
      const std::string at = address + " at " + std::to_string(width) + "x600";
      guard.doing("opening the popover at 600x760 for " + at);
      window()->resize(600, 760);
      ASSERT_TRUE(spin([&] { return window()->size() == QSize(600, 760); }, 5));
      click("accountButton");
      ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5)) << at;
      spin([] { return false; }, 0.3);
      click("accountButton");
      ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5)) << at;

      guard.doing("clicking the avatar after narrowing the window, " + at);
      window()->resize(width, 600);
      ASSERT_TRUE(spin([&] { return window()->size() == QSize(width, 600); }, 5));
      watchTheLoop();
      click("accountButton");
      EXPECT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 1)) << "not shown within a second, " << at;
      spin([] { return false; }, 0.5);
      QQuickItem* popover = shown("accountPopoverEmail");
      ASSERT_TRUE(popover) << at;
      while (popover->parentItem() && !popover->inherits("QQuickPopupItem")) popover = popover->parentItem();
      const QRectF area = popover->mapRectToScene(QRectF(0, 0, popover->width(), popover->height()));
      EXPECT_TRUE(QRectF(0, 0, width, 600).contains(area)) << describe(area) << " " << at;
      const double settled = popover->width();
      spin([] { return false; }, 0.3);
      EXPECT_EQ(popover->width(), settled) << at;
      EXPECT_LT(longest_pause_, 1000) << "the interface thread stood still, " << at;
      saveArtifact(grab(), "popover_after_narrowing_" + std::string(address.size() > 20 ? "long_" : "short_") +
                               std::to_string(width) + ".png");
      press(Qt::Key_Escape);
      ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5)) << at;
    }
    host().account().signOut();
    ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  }
}

// Terms of Use in a browser that starts and then refuses the page (it ends with a failure a
// moment later, as a browser or xdg-open does): the window says so in its sentence.
TEST_F(InterfaceWindowTest, ALegalPageTheBrowserStartsAndThenRefusesIsSaidInTheWindow) {
  test_support::TempDir folder;
  const std::filesystem::path opener = folder.path() / "refusing-browser";
  std::ofstream(opener) << "#!/bin/sh\nsleep 0.3\necho 'the page could not be shown' >&2\nexit 1\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KV_URL_OPENER", opener.c_str(), 1);
  DesktopApp::Options options = standInOptions();
  options.open_url = nullptr;  // the desktop's browser
  WindowTest::open(options);
  unsetenv("KV_URL_OPENER");
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);  // the screen's entrance
  ASSERT_TRUE(tabTo("link:Terms of Use"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 10)) << "nothing said";
  EXPECT_EQ(text("signedOutError"), "Terms of Use could not open.");
  saveArtifact(grab(), "terms_refused_by_the_browser.png");
}

TEST_F(InterfaceWindowTest, APressedActionShowsItselfBusyBeforeItRuns) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton"); }));
  QQuickItem* create = shown("createInvitationButton");
  reveal(create);
  int frames = 0;
  QObject::connect(window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
  QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, sceneCentre(create).toPoint());
  // At once: the busy look, the action waiting for it to reach the screen.
  EXPECT_TRUE(create->property("busy").toBool());
  EXPECT_TRUE(shown("capsuleBusy"));
  EXPECT_FALSE(host().is_hosting.get());
  ASSERT_TRUE(spin([&] { return host().is_hosting.get(); }, 10)) << host().error_message->value_or("");
  EXPECT_GE(frames, 1) << "the action ran before a frame showed the press";
}

TEST_F(InterfaceWindowTest, TheKeyboardReachesTheUpdateScreensActions) {
  openWithUpdateFeed("dee@example.com");
  standin_.script(control_loop_, tenant_,
                  {{"path", "v1/app/update-policy"}, {"json", {{"minimum_build", 900001}}}, {"times", 50}});
  host().update_gate().refresh();
  ASSERT_TRUE(spin([&] { return isShown("updateRequiredScreen"); }));
  const QStringList chain = tabChain();
  for (const char* name : {"accountButton", "updateRequiredCheckButton", "downloadLink"}) {
    EXPECT_TRUE(chain.contains(name)) << name << " is not in " << chain.join(", ").toStdString();
  }
  ASSERT_TRUE(tabTo("downloadLink"));
  saveArtifact(grab(), "keyboard_update_required.png");
  press(Qt::Key_Return);
  ASSERT_FALSE(recorder_.opened.isEmpty());
  EXPECT_EQ(recorder_.opened.back(), QUrl("https://kestrelvane.app/mac"));
}

TEST_F(InterfaceWindowTest, TheMenuBarPanelTakesTheKeyboardAndEscapePutsItAway) {
  open();
  QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, QPoint(300, 500));
  QQuickItem* entry = nullptr;
  ASSERT_TRUE(spin([&] { return (entry = shownIn(window(), "windowMenuPanelItem")) != nullptr; }, 5));
  clickIn(window(), entry);
  QQuickWindow* panel = app_->panel().window();
  ASSERT_TRUE(spin([&] { return panel->isExposed(); }, 5));
  panel->requestActivate();
  spin([] { return false; }, 0.2);
  // Tab walks the actions, each with its ring; Enter on "Show Kestrelvane" is a press.
  QStringList chain;
  for (int step = 0; step < 8; ++step) {
    QTest::keyClick(panel, Qt::Key_Tab);
    spin([] { return false; }, 0.05);
    QQuickItem* item = panel->activeFocusItem();
    if (!item || chain.contains(item->objectName())) break;
    chain << item->objectName();
    EXPECT_TRUE(ringShown(item)) << item->objectName().toStdString();
  }
  for (const char* name : {"panelAction_show", "panelAction_createInvitation", "panelAction_quit"}) {
    EXPECT_TRUE(chain.contains(name)) << name << " is not in " << chain.join(", ").toStdString();
  }
  saveArtifact(grabSettled(panel, 0.2), "keyboard_menu_bar_panel.png");
  QTest::keyClick(panel, Qt::Key_Escape);
  EXPECT_TRUE(spin([&] { return !panel->isVisible(); }, 5));
}

// The controls of the window that draw their focus ring, pop-ups included, by name.
std::string markedControls(QQuickWindow* window) {
  QStringList names;
  for (QQuickItem* item : visualItems(window)) {
    if (item->objectName() != "focusRing" || !item->isVisible() || !item->parentItem()) continue;
    const QQuickItem* control = item->parentItem();
    names << (control->objectName().isEmpty() ? control->metaObject()->className() : control->objectName());
  }
  return names.join(", ").toStdString();
}

// "Create invitation" goes away once the invitation is made, and hands the focus on. Clicked,
// the next control takes the focus unmarked; pressed with Enter, the next one shows the ring.
TEST_F(InterfaceWindowTest, AButtonThatHidesItselfMarksTheNextControlOnlyWhenTheKeyboardPressedIt) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton") && isShown("accountButton"); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  QQuickItem* create = shown("createInvitationButton");
  click(create);
  ASSERT_TRUE(spin([&] { return host().is_hosting.get() && !create->isVisible(); }, 10))
      << host().error_message->value_or("");
  spin([] { return false; }, 0.3);
  // The focus went on, to a control nobody chose with the keyboard.
  ASSERT_TRUE(focused());
  EXPECT_NE(focused(), create);
  EXPECT_TRUE(focused()->isVisible()) << focusedName().toStdString();
  EXPECT_EQ(markedControls(window()), "") << "after a click (the focus is on " << focusedName().toStdString() << ")";
  reveal(focused());
  saveArtifact(grab(), "focus_after_clicked_button_hid.png");

  // The same with the keyboard: "Stop sharing" pressed with Enter goes away, and the control
  // the focus went on to shows the ring, alone.
  ASSERT_TRUE(tabTo("stopSharingButton"));
  QQuickItem* stop = focused();
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && !stop->isVisible(); }, 10));
  spin([] { return false; }, 0.3);
  ASSERT_TRUE(focused());
  EXPECT_NE(focused(), stop);
  EXPECT_EQ(markedControls(window()), focusedName().toStdString());
  saveArtifact(grab(), "focus_after_pressed_button_hid.png");
}

// The avatar's popover takes the focus to "Sign Out" and gives it back on closing: marked when
// the keyboard opened or closed it, unmarked when the mouse did.
TEST_F(InterfaceWindowTest, TheAccountPopoverMarksTheFocusItMovesOnlyAfterTheKeyboard) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton") && isShown("accountButton"); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  click("accountButton");
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "signOutButton");
  EXPECT_EQ(markedControls(window()), "") << "after a click";
  saveArtifact(grab(), "focus_account_popover_clicked.png");
  // Escape is the keyboard's: the avatar it hands the focus back to shows the ring.
  press(Qt::Key_Escape);
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "accountButton");
  EXPECT_EQ(markedControls(window()), "accountButton");
  // Closed with the mouse, it does not.
  click("accountButton");
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  click("accountButton");
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(markedControls(window()), "");

  ASSERT_TRUE(tabTo("accountButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "signOutButton");
  EXPECT_EQ(markedControls(window()), "signOutButton");
  press(Qt::Key_Escape);
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "accountButton");
  EXPECT_EQ(markedControls(window()), "accountButton");
  saveArtifact(grab(), "focus_account_popover_closed_by_escape.png");
}

// A screen or sign-in page that replaces another gives the focus to its first control, marked
// when a key caused the change: "Sign Out" pressed with Enter, "Other ways to sign in" pressed
// with Space, and an e-mail sign-in whose last key was the code's last digit. The keyboard
// alone drives every step; the next Enter presses what the ring shows.
TEST_F(InterfaceWindowTest, AChangeOfScreenByTheKeyboardMarksTheFirstControlOfTheNewOne) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton") && isShown("accountButton"); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  ASSERT_TRUE(tabTo("accountButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "signOutButton");
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen") && isShown("appleButton"); }, 5));
  spin([] { return false; }, 0.5);  // the screen's entrance
  EXPECT_EQ(focusedName(), "appleButton") << "after Sign Out";
  EXPECT_EQ(markedControls(window()), "appleButton") << "after Sign Out";
  saveArtifact(grab(), "focus_after_sign_out.png");

  // The e-mail step and back with "Other ways to sign in".
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  ASSERT_EQ(focusedName(), "emailButton");
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("emailField") && shown("emailField")->hasActiveFocus(); }, 5));
  for (int step = 0; step < 4 && focusedName() != "otherWaysButton"; ++step) press(Qt::Key_Tab);
  ASSERT_EQ(focusedName(), "otherWaysButton");
  press(Qt::Key_Space);
  ASSERT_TRUE(spin([&] { return isShown("signInButtons") && !isShown("emailField"); }, 5));
  spin([] { return false; }, 0.3);
  EXPECT_EQ(focusedName(), "appleButton") << "after Other ways to sign in";
  EXPECT_EQ(markedControls(window()), "appleButton") << "after Other ways to sign in";
  saveArtifact(grab(), "focus_after_other_ways_to_sign_in.png");

  // An e-mail sign-in typed to its end.
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  ASSERT_EQ(focusedName(), "emailButton");
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("emailField") && shown("emailField")->hasActiveFocus(); }, 5));
  for (const QChar c : QString("ana@example.com")) QTest::keyClick(window(), c.toLatin1());
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("codeField") && shown("codeField")->hasActiveFocus(); }, 10))
      << host().account().error_text->value_or("");
  for (const QChar c : QString("123456")) QTest::keyClick(window(), c.toLatin1());
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }, 10)) << host().account().error_text->value_or("");
  spin([] { return false; }, 0.5);  // the screen's entrance
  QQuickItem* first = focused();
  ASSERT_TRUE(first);
  EXPECT_EQ(focusedName(), "createInvitationButton") << "after an e-mail sign-in";
  EXPECT_EQ(markedControls(window()), "createInvitationButton") << "after an e-mail sign-in";
  saveArtifact(grab(), "focus_after_email_sign_in.png");
  press(Qt::Key_Return);
  EXPECT_TRUE(spin([&] { return host().is_hosting.get(); }, 10)) << "Enter did not press the marked control";
}

// Whether the item stands whole inside the window.
bool inView(QQuickWindow* window, QQuickItem* item) {
  const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return QRectF(0, 0, window->width(), window->height()).contains(area);
}

// "Create invitation" hands the focus to "Stop sharing", which takes its place in view: the key
// a person presses next, when nothing seems to happen, stops sharing and never turns on the
// automatic approval further down, out of sight. Pressed with Enter and clicked, at the
// window's first size and at the narrowest.
TEST_F(InterfaceWindowTest, CreatingAnInvitationHandsTheFocusToStopSharingNeverToTheSwitchBelow) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("createInvitationButton") && isShown("accountButton"); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  // Once the invitation is made and "Create invitation" gone: "Stop sharing" has the focus, in
  // view, marked as `marked` says.
  const auto stopSharingTakesTheFocus = [&](QQuickItem* create, const std::string& marked, const std::string& picture) {
    ASSERT_TRUE(spin([&] { return host().invitation_url.get() && !create->isVisible(); }, 10))
        << host().error_message->value_or("");
    spin([] { return false; }, 0.3);
    EXPECT_EQ(focusedName(), "stopSharingButton");
    ASSERT_TRUE(focused());
    EXPECT_TRUE(inView(window(), focused())) << focusedName().toStdString() << " is out of view";
    EXPECT_EQ(markedControls(window()), marked);
    saveArtifact(grab(), picture);
  };
  const auto approvalStaysOff = [&] {
    EXPECT_FALSE(host().auto_approve_until.get().has_value()) << "the hidden switch turned automatic approval on";
  };
  for (const QSize size : {QSize(600, 760), QSize(520, 600)}) {
    window()->resize(size);
    ASSERT_TRUE(spin([&] { return window()->size() == size; }, 5));
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());

    // Enter: "Stop sharing" takes the focus with the keyboard's ring, in view.
    ASSERT_TRUE(tabTo("createInvitationButton"));
    QQuickItem* create = focused();
    press(Qt::Key_Return);
    ASSERT_NO_FATAL_FAILURE(stopSharingTakesTheFocus(create, "stopSharingButton", "focus_after_create_by_enter_" + at + ".png"));
    // The next key stops sharing, and the focus goes back to "Create invitation".
    press(Qt::Key_Space);
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }, 10));
    approvalStaysOff();
    spin([] { return false; }, 0.3);
    EXPECT_EQ(focusedName(), "createInvitationButton");
    EXPECT_EQ(markedControls(window()), "createInvitationButton");

    // A click, then Space: the same hand-over, unmarked.
    focused()->setFocus(false);  // the click gives the focus, not the keyboard before it
    reveal(create);
    click(create);
    ASSERT_NO_FATAL_FAILURE(stopSharingTakesTheFocus(create, "", "focus_after_create_by_click_" + at + ".png"));
    press(Qt::Key_Space);
    ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }, 10));
    approvalStaysOff();
  }
}

// The signed-out screen's link hands the focus to the sharing panel that takes its place: its
// "Stop" while the listener starts, then the invitation's "Copy link", in view.
TEST_F(InterfaceWindowTest, CreatingAnInvitationWhileSignedOutHandsTheFocusToTheInvitation) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  open();
  window()->resize(520, 600);
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen") && window()->height() == 600; }));
  spin([] { return false; }, 1);  // the screen's entrance
  ASSERT_TRUE(tabTo("createInvitationButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10)) << host().error_message->value_or("");
  ASSERT_TRUE(spin([&] { return focusedName() == "copyLinkButton"; }, 5)) << focusedName().toStdString();
  spin([] { return false; }, 0.3);
  EXPECT_TRUE(inView(window(), focused()));
  EXPECT_EQ(markedControls(window()), "copyLinkButton");
  saveArtifact(grab(), "focus_signed_out_copy_link.png");
}

// The help sheet scrolls from the keyboard and, closed, gives the focus back to "?": marked when
// the keyboard closed it, unmarked when the mouse did.
TEST_F(InterfaceWindowTest, TheHelpSheetScrollsFromTheKeyboardAndGivesTheFocusBack) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("networkHelpButton"); }));
  spin([] { return false; }, 0.5);
  ASSERT_TRUE(tabTo("networkHelpButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 5));
  spin([] { return false; }, 0.3);
  QQuickItem* scroll = shown("helpSheetScroll");
  ASSERT_TRUE(scroll);
  const auto contentY = [&] { return scroll->property("contentY").toDouble(); };
  const double end = scroll->property("contentHeight").toDouble() - scroll->height();
  ASSERT_GT(end, 50) << "the sheet's text fits: nothing to scroll";
  EXPECT_EQ(contentY(), 0);
  press(Qt::Key_Down);
  EXPECT_GT(contentY(), 0) << "Down does not scroll";
  press(Qt::Key_PageDown);
  EXPECT_GT(contentY(), scroll->height() / 2) << "Page Down does not scroll";
  press(Qt::Key_End);
  EXPECT_NEAR(contentY(), end, 1) << "End does not reach the end";
  saveArtifact(grab(), "help_sheet_scrolled_to_the_end.png");
  press(Qt::Key_PageUp);
  EXPECT_LT(contentY(), end);
  press(Qt::Key_Home);
  EXPECT_EQ(contentY(), 0);

  press(Qt::Key_Escape);
  ASSERT_TRUE(spin([&] { return !isShown("helpSheetTitle"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "networkHelpButton");
  EXPECT_EQ(markedControls(window()), "networkHelpButton");
  saveArtifact(grab(), "focus_back_on_help_button.png");

  click("networkHelpButton");
  ASSERT_TRUE(spin([&] { return isShown("helpSheetDone"); }, 5));
  spin([] { return false; }, 0.3);
  click("helpSheetDone");
  ASSERT_TRUE(spin([&] { return !isShown("helpSheetTitle"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "networkHelpButton");
  EXPECT_EQ(markedControls(window()), "") << "after a click";
}

// Tab and Shift+Tab move into the help sheet and the account popover, each opened with the mouse
// or the keyboard, and keep to their controls, each marked as the keyboard reaches it; Escape closes them, giving
// the focus back marked.
TEST_F(InterfaceWindowTest, TabReachesTheControlsOfTheHelpSheetAndTheAccountPopoverAndEscapeClosesThem) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("networkHelpButton") && isShown("accountButton"); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  struct Case {
    const char* opener;
    bool by_keyboard;   // opened with Enter, else with a click
    const char* shown;  // an item of the open sheet or popover
    QStringList controls;
  };
  for (const Case& c : {Case{"networkHelpButton", false, "helpSheetTitle", {"helpSheetDone"}},
                        Case{"networkHelpButton", true, "helpSheetTitle", {"helpSheetDone"}},
                        Case{"accountButton", false, "accountPopoverEmail", {"signOutButton"}},
                        Case{"accountButton", true, "accountPopoverEmail", {"signOutButton"}}}) {
    if (c.by_keyboard) {
      ASSERT_TRUE(tabTo(c.opener));
      press(Qt::Key_Return);
    } else {
      click(c.opener);
    }
    ASSERT_TRUE(spin([&] { return isShown(c.shown); }, 5)) << c.opener;
    spin([] { return false; }, 0.3);
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Backtab}) {
      press(key);
      ASSERT_TRUE(focused()) << c.opener;
      EXPECT_TRUE(c.controls.contains(focusedName())) << focusedName().toStdString() << " took the focus from " << c.opener;
      EXPECT_TRUE(ringShown(focused())) << focusedName().toStdString() << " shows no focus ring";
      EXPECT_TRUE(isShown(c.shown)) << "Tab closed what " << c.opener << " opened";
    }
    saveArtifact(grab(), std::string("tab_in_") + c.opener + (c.by_keyboard ? "_keyboard" : "_click") + ".png");
    press(Qt::Key_Escape);
    ASSERT_TRUE(spin([&] { return !isShown(c.shown); }, 5)) << "Escape did not close what " << c.opener << " opened";
    spin([] { return false; }, 0.2);
    EXPECT_EQ(focusedName().toStdString(), c.opener);
    EXPECT_EQ(markedControls(window()), c.opener);
  }
}

// The update result is a window of its own. Closed from the keyboard (Escape, Return, Space on
// its button), the main window takes the activation back and the button that asked for the check
// has the focus, marked; closed with the mouse, the focus comes back unmarked.
TEST_F(InterfaceWindowTest, TheUpdateResultGivesTheFocusBackMarkedWhenTheKeyboardClosesIt) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  openWithUpdateFeed("eve@example.com");
  standin_.settings(control_loop_, tenant_,
                    {{"release", {{"version", "9.0"}, {"build", 1}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
  ASSERT_TRUE(spin([&] { return isShown("updatesCheckButton") && shown("updatesCheckButton")->isEnabled(); }));
  spin([] { return false; }, 0.5);  // the screen's entrance
  struct Closing {
    const char* how;
    Qt::Key key;  // none: a click on its button
  };
  for (const Closing closing : {Closing{"Escape", Qt::Key_Escape}, Closing{"Return", Qt::Key_Return},
                                Closing{"Space", Qt::Key_Space}, Closing{"a click", Qt::Key_unknown}}) {
    ASSERT_TRUE(spin([&] { return window()->isActive() && shown("updatesCheckButton")->isEnabled(); }, 10)) << closing.how;
    ASSERT_TRUE(tabTo("updatesCheckButton")) << closing.how;
    QWidget* const before = app_->updateWindow();
    press(Qt::Key_Return);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spin([&] {
      box = app_->updateWindow();
      return box && box != before && box->isActiveWindow() && QApplication::focusWidget();
    }, 30)) << closing.how << ": the result did not take the activation";
    spin([] { return false; }, 0.3);
    if (closing.key == Qt::Key_unknown) {
      QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    } else {
      QTest::keyClick(QApplication::focusWidget(), closing.key);
    }
    ASSERT_TRUE(spin([&] { return !box->isVisible(); }, 5)) << closing.how << " did not close the result";
    EXPECT_TRUE(spin([&] { return window()->isActive(); }, 5)) << closing.how << ": the main window is not active again";
    spin([] { return false; }, 0.3);
    EXPECT_EQ(focusedName(), "updatesCheckButton") << closing.how;
    EXPECT_EQ(markedControls(window()), closing.key == Qt::Key_unknown ? "" : "updatesCheckButton") << closing.how;
    if (closing.key == Qt::Key_Escape) saveArtifact(grab(), "focus_back_after_update_result.png");
  }
}

// On the signed-out screen a screen reader meets neither the hidden "Create an invitation" row
// (while an invitation waits) nor the illustration's texts, and the pop-ups are named dialogs.
TEST_F(InterfaceWindowTest, AScreenReaderMeetsNoHiddenRowNoDecorationAndNamedDialogs) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen") && isShown("desktopHero"); }));
  spin([] { return false; }, 1);
  auto nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "label", "for any device.") != nullptr; });
  ASSERT_TRUE(findNode(nodes, "push button", "Create an invitation")) << dump(nodes);
  for (const char* decoration : {"agent", "LIVE", "agent refactor auth", "\u276F"}) {
    EXPECT_FALSE(findNode(nodes, "label", decoration)) << decoration << " is read out\n" << dump(nodes);
  }

  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10)) << host().error_message->value_or("");
  nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "label", "Expires after 2 minutes.") != nullptr; });
  for (const auto& [role, name] : {std::pair{"push button", "Create an invitation"}, std::pair{"label", "No account?"},
                                   std::pair{"label", "for any device."}}) {
    EXPECT_FALSE(findNode(nodes, role, name)) << name << " is read while hidden\n" << dump(nodes);
  }
  host().stop(session::texts::kSharingStopped, false);

  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("accountButton") && isShown("networkHelpButton"); }));
  click("accountButton");
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "push button", "Sign Out") != nullptr; });
  EXPECT_TRUE(findNode(nodes, "dialog", "Account")) << dump(nodes);
  click("accountButton");
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  reveal(shown("networkHelpButton"));
  click("networkHelpButton");
  ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 5));
  nodes = readAccessibleTreeWhen([](const auto& tree) { return findNode(tree, "push button", "Done") != nullptr; });
  EXPECT_TRUE(findNode(nodes, "dialog", "Where direct connections don't work")) << dump(nodes);
  for (const auto& node : nodes) {
    EXPECT_FALSE(node.role == "dialog" && node.name.trimmed().isEmpty()) << "a dialog without a name\n" << dump(nodes);
  }
}

// An invitation that expired unscanned leaves the session's status asking for a new one: the
// signed-out screen offers "Create an invitation" again, without "Stop" first.
TEST_F(InterfaceWindowTest, AnExpiredInvitationOffersANewOneOnTheSignedOutScreen) {
  WindowManager manager;
  ASSERT_TRUE(manager.manages()) << "openbox did not start managing windows";
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  spin([] { return false; }, 1);  // the screen's entrance
  click("createInvitationButton");
  ASSERT_TRUE(spin([&] { return isShown("qrFrame"); }, 10)) << host().error_message->value_or("");
  EXPECT_FALSE(isShown("noAccountRow"));
  // What the peer does when its two minutes are up with nobody connected (not waited for here):
  // the attempt is torn down, and its status line says so.
  host().peer().disconnect();
  host().peer().on_state(std::string(peer::status::timed_out));
  ASSERT_TRUE(spin([&] { return isShown("statusRowText") && !isShown("qrFrame"); }, 5));
  EXPECT_EQ(text("statusRowText"), "Connection timed out; create a new invitation");
  EXPECT_TRUE(host().is_hosting.get());
  ASSERT_TRUE(spin([&] { return isShown("noAccountRow"); }, 5)) << "the link the status asks for is hidden";
  QQuickItem* link = shown("createInvitationButton");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isEnabled());
  reveal(link);
  saveArtifact(grab(), "signed_out_invitation_expired.png");
  // And it makes a new one.
  click(link);
  ASSERT_TRUE(spin([&] { return isShown("qrFrame") && host().invitation_url.get(); }, 10)) << host().error_message->value_or("");
  EXPECT_FALSE(isShown("noAccountRow"));
}

// The window's right-click menu is drawn in the window's dark look.
TEST_F(InterfaceWindowTest, TheWindowsMenuIsDark) {
  open();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, QPoint(300, 500));
  QQuickItem* entry = nullptr;
  ASSERT_TRUE(spin([&] { return (entry = shownIn(window(), "windowMenuPanelItem")) != nullptr; }, 5));
  spin([] { return false; }, 0.3);
  const QImage image = grab();
  saveArtifact(image, "window_menu_dark.png");
  // Beside the entry's title, inside the menu.
  const QPoint beside = entry->mapToScene(QPointF(entry->width() - 6, entry->height() / 2)).toPoint();
  EXPECT_LT(qGray(image.pixel(beside)), 80) << "the menu is drawn light";
  QQuickItem* title = entry->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(title);
  EXPECT_GT(title->property("color").value<QColor>().lightness(), 180) << "the menu's text is dark";
  QTest::keyClick(window(), Qt::Key_Escape);
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) {
  // Before the application starts: it joins the accessibility bus as it does.
  auto accessibility = kv::shell::AccessibilityBus::start();
  return kv::shell::runWindowTests(argc, argv, 1280, 900);
}
