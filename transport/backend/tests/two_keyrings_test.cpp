// A desktop with two keyrings, both loaded locked from their files as after a login without
// automatic unlock: the login keyring, which holds this device's identity key and the saved
// sign-in, and a second one ("Other") holding one item of another program. The host's start is
// played as the host plays it (the sign-in and the key read on the secrets queue, the session's
// token refreshed), with the real GNOME Keyring and its prompts answered by the test. Only the
// login keyring may ever be asked for; no answer, dismissal included, may cost an item.
//
// Runs in one private session bus (tests/with-keyring.sh --bare), its cases in order: the first
// makes the keyrings.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "platform/secret_store_libsecret.h"
#include "platform/worker_queue.h"
#include "testing/keyring_prompter.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "transport/backend/tests/keyring_account_test.h"
#include "transport/backend/account_service.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/backend/quenda_session.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/transport_error.h"

// libsecret does not release the proxy it makes for a prompt that is dismissed (see
// locked_keyring_test.cpp). Only sanitizer builds read this.
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }

namespace kv::backend {
namespace {

constexpr const char* kLoginPassword = "kv-login-password";
constexpr const char* kOtherPassword = "kv-other-password";
constexpr const char* kRefreshToken = "refresh-7";
constexpr const char* kLoginKeyring = "Default keyring";
constexpr const char* kOtherKeyring = "Other";
constexpr const char* kOtherFile = "Other.keyring";
// How long the test holds a prompt open: far longer than anything may wait for it.
constexpr unsigned kHeldPromptMs = 60'000;
// More dismissals than a start may use: the ones left over tell how many prompts it opened.
constexpr int kSpareDismissals = 3;

// The keyring files as they are on disk, by name.
std::map<std::string, std::string> keyringFiles() {
  std::map<std::string, std::string> files;
  const char* home = std::getenv("HOME");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(home) / ".local/share/keyrings", error)) {
    if (entry.path().extension() != ".keyring") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class TwoKeyringsTest : public KeyringAccountTest {
 protected:
  void TearDown() override {
    if (prompter) {
      EXPECT_EQ(prompter->useUpAnswers(), 0) << "a prompt the test answered never came";
    }
  }

  // This device's identity key, read on the queue as the peer reads it; its public half, or
  // nothing when it could not be read.
  std::future<Bytes> readIdentity() {
    auto read = std::make_shared<std::promise<Bytes>>();
    queue.post([this, read] {
      try {
        read->set_value(signalling::loadOrCreateIdentityKey(store).publicKey().raw());
      } catch (...) {
        read->set_value({});
      }
    });
    return read->get_future();
  }
  // A start as the host makes it: the sign-in and the key read, then, when signed in, the
  // session's token refreshed by the service with `refresh_token` (the one it had: nothing new
  // to keep). Answers `answers` prompts with the login keyring's password and dismisses the
  // rest; gives how many prompts the start opened.
  int start(std::unique_ptr<AccountService>& account, Bytes& identity, int answers,
            const std::string& refresh_token = kRefreshToken) {
    for (int i = 0; i < answers; ++i) prompter->answerNextWith(kLoginPassword);
    for (int i = 0; i < kSpareDismissals; ++i) prompter->cancelNext();
    store.askAgain();  // a new start of the program asks afresh
    account = startAccount();
    auto key = readIdentity();
    settle(3);
    identity = key.get();
    if (account->user.get()) {
      account->validIDToken([](Outcome<std::string>) {});
      loop.runPending();
      while (http.pendingCount() > 0) {
        http.respond(200, R"({"id_token":"fresh","refresh_token":")" + refresh_token + R"(","expires_in":"3600"})");
        loop.runPending();
      }
      settle(3);
    }
    return answers + kSpareDismissals - prompter->useUpAnswers(kOtherKeyring);
  }
  // Our items as the keyring keeps them, read by the test once the login keyring is open (it
  // answers that keyring's prompt when there is one): the saved sign-in, the identity key, and
  // how many items of each there are. The keyring rewrites its file whenever it is unlocked, so
  // its items are compared, not its file.
  struct OurItems {
    Bytes session;
    Bytes identity;
    int sessions = 0;
    int identities = 0;
    bool operator==(const OurItems&) const = default;
  };
  OurItems ourItems() {
    if (test_support::KeyringPrompter::keyringLocked(kLoginKeyring) != std::optional<bool>(false)) {
      prompter->answerNextWith(kLoginPassword);
    }
    store.askAgain();
    OurItems items;
    EXPECT_EQ(store.copy(AccountSessionStore::sessionQuery(), items.session), platform::kSecretSuccess);
    EXPECT_EQ(store.copy(signalling::identityQuery(), items.identity), platform::kSecretSuccess);
    items.sessions = test_support::KeyringPrompter::itemsWithService(AccountSessionStore::kService);
    items.identities = test_support::KeyringPrompter::itemsWithService(signalling::kIdentityService);
    return items;
  }
  static OurItems firstItems() {
    return {*QuendaSession{AccountUser{"u7", "ada@example.test"}, kRefreshToken}.encoded(), first_key, 1, 1};
  }

  static inline Bytes first_public_key;
  static inline Bytes first_key;
  static inline std::string other_file;
};

TEST_F(TwoKeyringsTest, TheDesktopHasALoginKeyringWithOurItemsAndAnotherWithAnotherProgramsItem) {
  prompter->answerNextWith(kLoginPassword);  // the login keyring's new password
  ASSERT_EQ(store.add(AccountSessionStore::sessionQuery(),
                      *QuendaSession{AccountUser{"u7", "ada@example.test"}, kRefreshToken}.encoded()),
            platform::kSecretSuccess);
  const auto key = signalling::loadOrCreateIdentityKey(store);
  first_public_key = key.publicKey().raw();
  first_key = key.raw();
  prompter->answerNextWith(kOtherPassword);
  const std::string other = test_support::KeyringPrompter::makeKeyring(kOtherKeyring);
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(test_support::KeyringPrompter::storeOtherProgramItem(other, "notes", "another secret"));
  ASSERT_TRUE(test_support::KeyringPrompter::restartDaemon());
  EXPECT_EQ(test_support::KeyringPrompter::keyringLocked(kOtherKeyring), std::optional<bool>(true));
  ASSERT_EQ(keyringFiles().size(), 2u);
  other_file = keyringFiles().at(kOtherFile);
}

// Every start asks for the login keyring's password once, and never for the other keyring's:
// it holds nothing of ours. A refresh that brings the same token writes nothing; one that brings
// a new token writes it where the sign-in is, in the keyring already open.
TEST_F(TwoKeyringsTest, EachStartAsksOnlyForTheLoginKeyringOnce) {
  ASSERT_FALSE(other_file.empty());
  for (const std::string refresh_token : {kRefreshToken, kRefreshToken, "refresh-8", kRefreshToken}) {
    SCOPED_TRACE("a start whose refresh brings " + refresh_token);
    ASSERT_TRUE(test_support::KeyringPrompter::restartDaemon());
    std::unique_ptr<AccountService> account;
    Bytes identity;
    EXPECT_EQ(start(account, identity, 1, refresh_token), 1);
    ASSERT_TRUE(account->user.get());
    EXPECT_EQ(account->user.get()->uid, "u7");
    EXPECT_EQ(identity, first_public_key);
    EXPECT_EQ(test_support::KeyringPrompter::keyringLocked(kOtherKeyring), std::optional<bool>(true));
    EXPECT_TRUE(keyringFiles().at(kOtherFile) == other_file) << "the other keyring changed";
    auto expected = firstItems();
    expected.session = *QuendaSession{AccountUser{"u7", "ada@example.test"}, refresh_token}.encoded();
    EXPECT_TRUE(ourItems() == expected);
  }
}

// Every prompt a start opens is dismissed in turn (the first, or each after the first answered):
// every item stays as it was, byte for byte, and the next start is signed in.
TEST_F(TwoKeyringsTest, APromptDismissedAtAnyTurnCostsNoItemAndTheNextStartIsSignedIn) {
  ASSERT_FALSE(other_file.empty());
  for (int answered = 0; answered < 2; ++answered) {
    SCOPED_TRACE(std::to_string(answered) + " prompt(s) answered, then every one dismissed");
    ASSERT_TRUE(test_support::KeyringPrompter::restartDaemon());
    {
      std::unique_ptr<AccountService> account;
      Bytes identity;
      start(account, identity, answered);
      EXPECT_EQ(account->user.get().has_value(), answered > 0);
    }
    EXPECT_TRUE(keyringFiles().at(kOtherFile) == other_file) << "the other keyring changed";
    EXPECT_TRUE(ourItems() == firstItems()) << "an item of ours changed";

    ASSERT_TRUE(test_support::KeyringPrompter::restartDaemon());
    std::unique_ptr<AccountService> account;
    Bytes identity;
    start(account, identity, 1);
    ASSERT_TRUE(account->user.get()) << "the next start is signed out";
    EXPECT_EQ(account->user.get()->uid, "u7");
    EXPECT_EQ(identity, first_public_key);
  }
}

// The program ends while the login keyring's prompt is open (cancelWaits, as the host's exit
// calls it): the read it held returns at once, the prompt is left on screen for the person, and
// the daemon lives on, so the keyring another program unlocked stays unlocked and its item
// readable. Last: the prompt stays open past the case.
TEST_F(TwoKeyringsTest, AnEndDuringAPromptLeavesThePromptAndTheDaemonAndAnotherProgramsOpenKeyringAsTheyWere) {
  using test_support::KeyringPrompter;
  ASSERT_FALSE(other_file.empty());
  ASSERT_TRUE(KeyringPrompter::restartDaemon());
  prompter->answerNextWith(kOtherPassword);
  ASSERT_TRUE(KeyringPrompter::unlockKeyring(kOtherKeyring));  // another program opened its keyring
  ASSERT_EQ(KeyringPrompter::otherProgramSecret("notes"), std::optional<std::string>("another secret"));
  const unsigned daemon = KeyringPrompter::daemonProcess();
  ASSERT_NE(daemon, 0u);

  prompter->holdPromptsFor(kHeldPromptMs);
  prompter->answerNextWith(kLoginPassword);  // taken by the prompt left open
  auto account = startAccount();
  ASSERT_TRUE(test_support::waitUntil([] { return prompter->isPrompting() && !prompter->stillExpecting(); }, 30));
  test_support::LogCapture log;
  store.cancelWaits();
  std::promise<void> read_returned;
  queue.post([&read_returned] { read_returned.set_value(); });
  ASSERT_EQ(read_returned.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the read still waits for the prompt";
  loop.runPending();
  EXPECT_FALSE(account->user.get());
  EXPECT_TRUE(log.contains("the prompt is left to the person"));
  // What cancelling would have sent (the prompt's Dismiss) takes GNOME Keyring 42 down with it.
  EXPECT_TRUE(prompter->isPrompting()) << "the prompt was withdrawn";
  EXPECT_EQ(KeyringPrompter::daemonProcess(), daemon) << "the keyring daemon ended";
  EXPECT_EQ(KeyringPrompter::otherProgramSecret("notes"), std::optional<std::string>("another secret"));
  Bytes unread;
  EXPECT_EQ(store.copy(AccountSessionStore::sessionQuery(), unread), platform::kSecretIoError);  // asks nothing
  prompter->holdPromptsFor(0);
}

}  // namespace
}  // namespace kv::backend
