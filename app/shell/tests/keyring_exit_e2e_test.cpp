// The host program (kestrelvane --headless on a private Xvfb) told to end while the desktop's
// keyring asks for its password: the real GNOME Keyring, started on two locked keyring files
// (the login keyring with the host's sign-in and identity key, and a second one holding another
// program's item, which that program has unlocked), its prompt held open by GCR's mock prompter
// in this process. Whatever the prompt is doing, the program ends within its time limit, and
// every keyring file stays as it was. The prompt's window holds the pointer on a desktop, so a
// signal is the only way out. The prompt is left to the person, and the daemon lives on with the
// other program's keyring open; a daemon that ends mid-prompt is said in the window at once.
//
// Runs in one private session bus (platform/tests/with-keyring.sh --bare), its cases in order:
// the first makes the keyrings.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/host_shell.h"
#include "app/shell/tests/host_process.h"
#include "platform/secret_store_libsecret.h"
#include "testing/keyring_prompter.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/backend/account_session_store.h"
#include "transport/backend/quenda_session.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/signalling/device_identity.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }

namespace kv::shell::testing {
namespace {

using test_support::KeyringPrompter;
using test_support::spinUntil;

constexpr const char* kLoginPassword = "kv-login-password";
constexpr const char* kOtherPassword = "kv-other-password";
constexpr const char* kOtherKeyring = "Other";
constexpr const char* kOtherSecret = "another secret";
// How long the test holds a prompt open: far longer than the program may take to end.
constexpr unsigned kHeldPromptMs = 90'000;
// The program's limit for its work at the end, and what starting and ending the rest may add.
constexpr double kEndLimitSeconds = HostShell::kWorkStopSeconds + 10;

std::map<std::string, std::string> keyringFiles() {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(std::getenv("HOME")) / ".local/share/keyrings", error)) {
    if (entry.path().extension() != ".keyring") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class KeyringAtExit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* session = std::getenv("KV_TEST_KEYRING_SESSION");
    if (!session || std::string(session) != "bare") return;
    std::string failure;
    prompter = KeyringPrompter::start(failure).release();
    if (!prompter) ADD_FAILURE() << failure;
  }
  static void TearDownTestSuite() {
    delete prompter;
    prompter = nullptr;
  }
  void SetUp() override {
    if (!prompter) GTEST_SKIP() << "needs platform/tests/with-keyring.sh --bare";
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    xvfb_ = test_support::XvfbServer::start({1280, 720, {}});
  }
  void TearDown() override {
    host_.reset();
    if (prompter) {
      prompter->holdPromptsFor(0);
      prompter->useUpAnswers();
    }
  }

  // Starts the host on the keyring, once the other program opened its keyring; returns once the
  // keyring's prompt is open.
  void startHostIntoAPrompt() {
    ASSERT_TRUE(KeyringPrompter::restartDaemon());  // both keyrings loaded locked from their files
    prompter->answerNextWith(kOtherPassword);
    ASSERT_TRUE(KeyringPrompter::unlockKeyring(kOtherKeyring));  // which rewrites its file
    ASSERT_EQ(KeyringPrompter::otherProgramSecret("notes"), std::optional<std::string>(kOtherSecret));
    files_before_ = keyringFiles();
    ASSERT_EQ(files_before_.size(), 2u);
    daemon_ = KeyringPrompter::daemonProcess();
    prompter->holdPromptsFor(kHeldPromptMs);
    prompter->answerNextWith(kLoginPassword);
    QProcessEnvironment environment = hostProcessEnvironment(xvfb_->displayName(), work_.path());
    environment.insert("KESTRELVANE_SECRET_BACKEND", "secret-service");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("KV_UPDATE_FEED_URL", "none");
    host_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(host_->start(KV_HOST_BINARY, {"--headless"}, environment));
    ASSERT_TRUE(spinUntil([&] { return prompter->isPrompting() && !prompter->stillExpecting(); }, 60)) << host_->all();
  }

  // SIGTERM, and the seconds until the program has ended (the limit and more when it has not).
  double secondsToEndOnSigterm() {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(host_->process().processId()), SIGTERM);
    spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, kEndLimitSeconds + 5);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  }

  static inline KeyringPrompter* prompter = nullptr;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
  test_support::TempDir work_;
  std::unique_ptr<LineProcess> host_;
  std::map<std::string, std::string> files_before_;
  unsigned daemon_ = 0;
};

TEST_F(KeyringAtExit, TheDesktopHasALoginKeyringWithTheHostsItemsAndAnotherWithAnotherProgramsItem) {
  platform::SecretStoreLibsecret store;
  prompter->answerNextWith(kLoginPassword);  // the login keyring's new password
  ASSERT_EQ(store.add(backend::AccountSessionStore::sessionQuery(),
                      *backend::QuendaSession{backend::AccountUser{"u7", "ada@example.test"}, "refresh-7"}.encoded()),
            platform::kSecretSuccess);
  (void)signalling::loadOrCreateIdentityKey(store);
  prompter->answerNextWith("kv-other-password");
  const std::string other = KeyringPrompter::makeKeyring(kOtherKeyring);
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(KeyringPrompter::storeOtherProgramItem(other, "notes", kOtherSecret));
}

// Withdrawing the prompt (the service's Dismiss, which a cancelled call sends) makes GNOME
// Keyring 42 abort, and every program loses the keyrings it had open.
TEST_F(KeyringAtExit, SigtermWithThePromptOpenEndsTheProgramWithinItsLimitAndLeavesThePromptAndTheDaemonAlone) {
  ASSERT_NO_FATAL_FAILURE(startHostIntoAPrompt());
  const double seconds = secondsToEndOnSigterm();
  EXPECT_LT(seconds, kEndLimitSeconds) << host_->all();
  EXPECT_TRUE(host_->line("status: Sharing stopped")) << host_->all();
  EXPECT_TRUE(prompter->isPrompting()) << "the prompt was withdrawn";
  EXPECT_EQ(KeyringPrompter::daemonProcess(), daemon_) << "the keyring daemon ended";
  EXPECT_EQ(KeyringPrompter::otherProgramSecret("notes"), std::optional<std::string>(kOtherSecret));
  EXPECT_TRUE(keyringFiles() == files_before_) << "a keyring file changed";
}

// The start's reads (the saved sign-in's, whose prompt is open, and the identity key's that
// the start of sharing waits for) are given up when the daemon ends: both say so at once, and
// the start does not sit at its first step.
TEST_F(KeyringAtExit, TheKeyringDaemonKilledDuringThePromptIsSaidAtOnceAndTheProgramEndsWithinItsLimit) {
  ASSERT_NO_FATAL_FAILURE(startHostIntoAPrompt());
  ASSERT_TRUE(KeyringPrompter::restartDaemon(SIGKILL));
  prompter->holdPromptsFor(0);
  EXPECT_TRUE(spinUntil([&] { return host_->line("error: The keyring stopped answering").has_value(); }, 20))
      << host_->all();
  EXPECT_TRUE(host_->line("account error: The keyring stopped answering")) << host_->all();
  const double seconds = secondsToEndOnSigterm();
  EXPECT_LT(seconds, kEndLimitSeconds) << host_->all();
  EXPECT_TRUE(host_->line("status: Sharing stopped")) << host_->all();
  EXPECT_TRUE(keyringFiles() == files_before_) << "a keyring file changed";
}

}  // namespace
}  // namespace kv::shell::testing
