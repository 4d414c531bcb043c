// Browser sign-in of the whole host, with no fake anywhere on the way: the host (HostShell on a
// private Xvfb) opens Apple's and Google's authorization pages of the stand-in through its URL
// opener, here a scripted browser that follows the pages over TLS on loopback and hands the
// callback URL to the desktop's registered scheme handler, which is `kestrelvane --open-url`
// as scripts/register-url-handler set it up; that process hands the URL over the socket to the
// running host, which signs in. Then the account is deleted: signed out, and gone from the
// stand-in.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/standin_fixture.h"
#include "testing/xvfb_server.h"
#include "app/shell/host_shell.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/run_loop_qt.h"
#include "transport/backend/account_session_store.h"
#include "transport/backend/http_client_qt.h"
#include "transport/backend/quenda_session.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/signalling/fake_presence.h"

namespace kv::shell::testing {
namespace {

namespace fs = std::filesystem;

class AccountBrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    standin_ = test_support::StandinFixture::shared();
    tenant_ = "browser-" + platform::Uuid::random().text();
    work_ = fs::temp_directory_path() / ("kv-signin-" + platform::Uuid::random().text());
    for (const char* folder : {"run", "data", "config"}) fs::create_directories(work_ / folder);
    fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // What the host, its browser and the handler it starts all see, as a desktop session would.
    setenv("XDG_RUNTIME_DIR", (work_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (work_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work_ / "config").c_str(), 1);
    setenv("KV_URL_OPENER", KV_SCRIPTED_BROWSER, 1);
    setenv("KV_SERVICE_CA_FILE", standin_.ca_file.c_str(), 1);
    setenv("KV_TEST_BROWSER_LOG", (work_ / "browser.log").c_str(), 1);

    QProcess registration;
    registration.setProcessChannelMode(QProcess::MergedChannels);
    registration.start(KV_REGISTER_URL_HANDLER, {KV_HOST_BINARY});
    ASSERT_TRUE(registration.waitForFinished(30'000));
    ASSERT_EQ(registration.exitCode(), 0) << registration.readAll().toStdString();
    ASSERT_TRUE(fs::exists(work_ / "data" / "applications" / "kestrelvane-url-handler.desktop"));

    xvfb_ = test_support::XvfbServer::start({1280, 720, {}});
    const std::string base = standin_.https_base_url + "/t/" + tenant_ + "/";
    HostShell::Options options;
    options.display_name = xvfb_->displayName();
    options.service_config.service_url = standin_.signaling_base_url + "/t/" + tenant_;
    options.service_config.ca_file = standin_.ca_file;
    options.service_config.identity_toolkit_url = base;
    options.service_config.secure_token_url = base;
    options.service_config.apple_auth_url = base;
    options.service_config.google_auth_url = base;
    options.service_config.google_token_url = base;
    options.local_address = "127.0.0.1";
    options.media_addresses = {"127.0.0.1"};
    options.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    options.secrets = &secrets_;
    options.defaults = &defaults_;
    options.presence = &presence_;
    options.url_handover_socket = platform::urlHandoverSocketPath();
    std::string error;
    shell_ = HostShell::open(loop_, options, [this](const std::string& line) { lines_.push_back(line); }, error);
    ASSERT_TRUE(shell_) << error;
  }

  void TearDown() override {
    shell_.reset();
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "KV_URL_OPENER",
                                 "KV_SERVICE_CA_FILE", "KV_TEST_BROWSER_LOG"})
      unsetenv(variable);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  bool spinUntil(const std::function<bool()>& done, double seconds = 60) {
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
  }

  backend::AccountService& account() { return shell_->host().account(); }

  // Runs a host command and waits until the account is signed in.
  void signInWith(const std::string& command) {
    ASSERT_TRUE(shell_->handleCommand(command));
    ASSERT_TRUE(spinUntil([&] { return account().user.get().has_value() || account().error_text.get().has_value(); }))
        << diagnostics();
    ASSERT_TRUE(account().user.get()) << diagnostics();
    // The session is written off the main loop, after the sign-in shows.
    spinUntil([&] { return storedSession().has_value(); }, 10);
  }

  // The stand-in tenant's state.
  core::Json standinState() {
    backend::HttpClientQt http(standin_.ca_file);
    backend::HttpRequest request;
    request.method = "GET";
    request.url = standin_.https_base_url + "/standin/account/" + tenant_ + "/state";
    std::optional<core::Json> state;
    http.send(request, [&](std::exception_ptr, backend::HttpResponse response) {
      state = core::Json::parse(textOf(response.body), nullptr, false);
    });
    spinUntil([&] { return state.has_value(); }, 20);
    return state.value_or(core::Json());
  }

  // Deletes the signed-in account `uid` with the host's command, checks that the host signed out
  // and that the stand-in has no such account left, and returns the stand-in's state then.
  core::Json deleteAccountAndExpectItGone(const std::string& uid) {
    EXPECT_TRUE(shell_->handleCommand("delete-account"));
    EXPECT_TRUE(spinUntil([&] { return !account().is_deleting.get(); })) << diagnostics();
    EXPECT_FALSE(account().error_text.get()) << *account().error_text.get();
    EXPECT_FALSE(account().user.get());
    EXPECT_TRUE(spinUntil([&] { return !storedSession(); }, 10)) << "the stored session was not removed";
    EXPECT_TRUE(printed("account: signed out")) << diagnostics();
    const core::Json state = standinState();
    EXPECT_EQ(state["users"][uid]["deleted"], true);
    return state;
  }

  static int requestsTo(const core::Json& state, const std::string& path) {
    int count = 0;
    for (const auto& request : state["requests"]) count += request["path"] == path;
    return count;
  }

  // The stored session: what the next start of the host would sign in with.
  std::optional<backend::QuendaSession> storedSession() {
    const auto data = secrets_.item(backend::AccountSessionStore::sessionQuery());
    return data ? backend::QuendaSession::decode(*data) : std::nullopt;
  }

  std::string diagnostics() {
    std::stringstream text;
    text << "host lines:\n";
    for (const auto& line : lines_) text << "  " << line << "\n";
    text << "browser:\n" << std::ifstream(work_ / "browser.log").rdbuf();
    return text.str();
  }

  bool printed(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  test_support::StandinFixture standin_;
  std::string tenant_;
  fs::path work_;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
  platform::RunLoopQt loop_;
  platform::FakeSecretStore secrets_;
  platform::FakeDefaults defaults_;
  signalling::FakePresence presence_;
  std::unique_ptr<HostShell> shell_;
  std::vector<std::string> lines_;
};

TEST_F(AccountBrowserSignIn, AppleInTheBrowserSignsTheHostInAndDeletionRemovesTheAccount) {
  signInWith("sign-in apple");
  const auto& user = *account().user.get();
  EXPECT_EQ(user.uid.rfind("apple-", 0), 0u) << user.uid;
  EXPECT_EQ(user.email, "ada@example.com");
  EXPECT_EQ(user.display_name, "Ada Lovelace") << "the name Apple gave on the first sign-in";
  EXPECT_TRUE(account().id_token_expiry());
  const auto stored = storedSession();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user.uid, user.uid);
  EXPECT_FALSE(stored->refresh_token.empty());
  EXPECT_TRUE(printed("account: signed in as " + user.uid + " <ada@example.com>")) << diagnostics();

  const core::Json state = standinState();
  EXPECT_EQ(state["users"][user.uid]["providers"], core::Json::array({"apple.com"}));
  std::vector<std::string> paths;
  for (const auto& request : state["requests"]) paths.push_back(request["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "auth/authorize"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "v1/auth/apple/callback"), paths.end());

  // This desktop has no native Apple ID request: deletion signs in again on Apple's page in the
  // browser, then deletes at the service and the identity toolkit.
  const std::string uid = user.uid;  // `user` goes with the sign-out
  const core::Json after = deleteAccountAndExpectItGone(uid);
  EXPECT_EQ(requestsTo(after, "auth/authorize"), 2) << "one sign-in, one re-authentication";
  std::string apple_code;
  for (const auto& request : after["requests"])
    if (request["path"] == "v1/account/delete")
      apple_code = core::Json::parse(request["body"].get<std::string>()).value("apple_authorization_code", "");
  EXPECT_EQ(apple_code.rfind("apple-code-", 0), 0u) << "the code Apple's page handed back: " << apple_code;
}

TEST_F(AccountBrowserSignIn, GoogleInTheBrowserSignsTheHostInAndDeletionRemovesTheAccount) {
  signInWith("sign-in google");
  const std::string uid = account().user.get()->uid;
  EXPECT_EQ(uid.rfind("google-", 0), 0u) << uid;
  EXPECT_EQ(account().user.get()->display_name, "Grace Hopper");
  EXPECT_EQ(account().user.get()->email, "grace@example.com");
  ASSERT_TRUE(storedSession());
  EXPECT_EQ(storedSession()->user.uid, uid);

  // Deletion signs in again through the browser, deletes at the service and the identity toolkit.
  const core::Json state = deleteAccountAndExpectItGone(uid);
  EXPECT_EQ(requestsTo(state, "o/oauth2/v2/auth"), 2) << "one sign-in, one re-authentication";
}

TEST_F(AccountBrowserSignIn, ACallbackWithNoSignInWaitingIsDropped) {
  QProcess handler;
  handler.start(KV_HOST_BINARY, {"--open-url", "kestrelvane-signin://apple?id_token=x&state=y"});
  ASSERT_TRUE(spinUntil([&] { return handler.state() == QProcess::NotRunning; }, 20));
  EXPECT_EQ(handler.exitCode(), 0) << "the running host took the URL";
  EXPECT_FALSE(account().user.get());
  EXPECT_FALSE(account().error_text.get());
}

}  // namespace
}  // namespace kv::shell::testing
