// A real GNOME Keyring whose login keyring has a password and is locked, as after a login
// without automatic unlock: this device's identity key and the saved sign-in are read through
// it as the host reads them at start-up (off the main loop, on the secrets queue), with the
// keyring's password prompts answered by the test. A locked item is not a missing one: the
// person's answer decides, and a dismissed prompt changes nothing and says so. The keyring is
// met locked both ways a desktop leaves it: locked inside the running daemon, and loaded
// locked from its file by a daemon started anew (which knows its locked items only by their
// attributes).
//
// Runs in one private session bus (tests/with-keyring.sh --bare), its cases in order: the first
// makes the keyring.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "platform/secret_store_libsecret.h"
#include "platform/worker_queue.h"
#include "testing/keyring_prompter.h"
#include "transport/backend/tests/keyring_account_test.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "transport/backend/account_service.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/backend/quenda_session.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/transport_error.h"

// libsecret does not release the proxy it makes for a prompt that is dismissed (made in
// _secret_prompt_instance); libsecret is built without frame pointers, so this test asks the leak
// check for whole allocation stacks (ASAN_OPTIONS=fast_unwind_on_malloc=0) to match it by name.
// Only sanitizer builds read this.
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }

namespace kv::backend {
namespace {

constexpr const char* kPassword = "kv-test-password";
// How long the test holds a prompt open: far longer than anything may wait for it.
constexpr unsigned kHeldPromptMs = 60'000;

class LockedKeyringTest : public KeyringAccountTest {
 protected:
  void TearDown() override {
    if (prompter) {
      EXPECT_FALSE(prompter->stillExpecting()) << "a prompt the test answered never came";
    }
  }

  // This device's identity key, read on the queue as the peer reads it.
  std::future<signalling::Ed25519PrivateKey> readIdentity() {
    auto read = std::make_shared<std::promise<signalling::Ed25519PrivateKey>>();
    queue.post([this, read] {
      try {
        read->set_value(signalling::loadOrCreateIdentityKey(store));
      } catch (...) {
        read->set_exception(std::current_exception());
      }
    });
    return read->get_future();
  }
  // The store's status that a read failed with; success when it had a key.
  static platform::SecretStatus failedStatus(std::future<signalling::Ed25519PrivateKey> read) {
    try {
      read.get();
      return platform::kSecretSuccess;
    } catch (const signalling::TransportError& error) {
      return error.status();
    }
  }
  static Bytes publicKeyOf(const signalling::Ed25519PrivateKey& key) { return key.publicKey().raw(); }
  // After the person unlocked: the key made at the first start, the saved sign-in, no second
  // identity item, and no prompt left unanswered.
  void expectTheKeyAndTheSignInBack(AccountService& account, std::future<signalling::Ed25519PrivateKey>& identity) {
    EXPECT_EQ(publicKeyOf(identity.get()), first_public_key);
    settle();
    ASSERT_TRUE(account.user.get());
    EXPECT_EQ(account.user.get()->uid, "u7");
    EXPECT_FALSE(account.error_text.get());
    EXPECT_EQ(test_support::KeyringPrompter::itemsWithService(signalling::kIdentityService), 1);
    EXPECT_FALSE(prompter->stillExpecting());
  }

  static inline Bytes first_public_key;
};

// The first start on a desktop with no keyring yet: the keyring asks for a new password.
TEST_F(LockedKeyringTest, AFirstStartWhoseNewKeyringIsRefusedMakesNoKeyAndSaysWhatToDo) {
  prompter->cancelNext();
  EXPECT_EQ(failedStatus(readIdentity()), platform::kSecretLocked);  // no key made without a keyring
  EXPECT_STREQ(signalling::identityAdvice(store, false), signalling::kKeyringIdentityAdvice);

  prompter->answerNextWith(kPassword);
  store.askAgain();  // the next start
  first_public_key = publicKeyOf(readIdentity().get());
  ASSERT_EQ(store.add(AccountSessionStore::sessionQuery(),
                      *QuendaSession{AccountUser{"u7", "ada@example.test"}, "refresh-7"}.encoded()),
            platform::kSecretSuccess);
}

// How the keyring came to be locked when the host starts.
enum class Locked { inTheRunningDaemon, byADaemonStartedOnItsFile };

const char* nameOf(Locked how) {
  return how == Locked::inTheRunningDaemon ? "locked in the running daemon" : "loaded locked from its file";
}

bool lockAsLeft(Locked how) {
  return how == Locked::inTheRunningDaemon ? test_support::KeyringPrompter::lockDefaultCollection()
                                           : test_support::KeyringPrompter::restartDaemon();
}

constexpr Locked kEveryWay[] = {Locked::inTheRunningDaemon, Locked::byADaemonStartedOnItsFile};

TEST_F(LockedKeyringTest, AnUnlockAnsweredWithThePasswordKeepsTheKeyAndRestoresTheSignIn) {
  ASSERT_FALSE(first_public_key.empty());
  for (const Locked how : kEveryWay) {
    SCOPED_TRACE(nameOf(how));
    ASSERT_TRUE(lockAsLeft(how));
    prompter->answerNextWith(kPassword);  // one prompt: the first read unlocks the keyring for both

    auto account = startAccount();  // returns while the keyring asks
    auto identity = readIdentity();
    EXPECT_FALSE(account->user.get());
    expectTheKeyAndTheSignInBack(*account, identity);
  }
}

TEST_F(LockedKeyringTest, ADismissedUnlockAsksNoMoreLeavesKeyAndSignInUntouchedSaysSoAndTheNextActionAsksAgain) {
  ASSERT_FALSE(first_public_key.empty());
  for (const Locked how : kEveryWay) {
    SCOPED_TRACE(nameOf(how));
    ASSERT_TRUE(lockAsLeft(how));
    prompter->cancelNext();  // the saved sign-in's read
    prompter->cancelNext();  // spare: the identity key's read must not ask again at once
    test_support::LogCapture log;

    auto account = startAccount();
    EXPECT_EQ(failedStatus(readIdentity()), platform::kSecretLocked);
    settle();
    EXPECT_FALSE(account->user.get());
    EXPECT_EQ(account->error_text.get(), std::optional<std::string>(kSignInInLockedKeyring));
    EXPECT_TRUE(log.contains("the saved sign-in could not be read (error -128)"));
    EXPECT_EQ(prompter->useUpAnswers(), 1) << "a second prompt came at once";
    EXPECT_EQ(test_support::KeyringPrompter::itemsWithService(signalling::kIdentityService), 1);  // nothing made

    // The person creates an invitation again and types the password this time: the sign-in and
    // the key are read again, as a start of sharing reads them, with one prompt.
    prompter->answerNextWith(kPassword);
    store.askAgain();
    account->retrySavedSession();
    auto identity = readIdentity();
    expectTheKeyAndTheSignInBack(*account, identity);
  }
}

// The daemon ends (a crash) while its unlock prompt is shown for the saved sign-in: that read is
// given up at once and says so, and the key's read queued behind it asks nothing of the daemon the
// bus starts next, whose keyring is locked again. The person's next action asks the new daemon,
// through a connection of its own, and unlocks with one prompt.
TEST_F(LockedKeyringTest, ADaemonThatEndsDuringItsPromptGivesTheReadsUpAtOnceSaysSoAndTheNextActionAsksTheNewOne) {
  ASSERT_FALSE(first_public_key.empty());
  ASSERT_TRUE(test_support::KeyringPrompter::restartDaemon());
  prompter->holdPromptsFor(kHeldPromptMs);
  prompter->answerNextWith(kPassword);  // taken by the prompt the daemon ends with
  test_support::LogCapture log;
  auto account = startAccount();
  auto identity = readIdentity();
  ASSERT_TRUE(test_support::waitUntil([] { return prompter->isPrompting() && !prompter->stillExpecting(); }, 30));
  ASSERT_TRUE(test_support::KeyringPrompter::endDaemon(SIGKILL));
  prompter->holdPromptsFor(0);

  ASSERT_EQ(identity.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reads wait for a daemon that is gone";
  EXPECT_EQ(failedStatus(std::move(identity)), platform::kSecretServiceGone);
  settle();
  EXPECT_FALSE(account->user.get());
  EXPECT_EQ(account->error_text.get(), std::optional<std::string>(kSignInKeyringStopped));
  EXPECT_TRUE(log.contains("the saved sign-in could not be read (error -25291)"));

  prompter->answerNextWith(kPassword);
  store.askAgain();
  account->retrySavedSession();
  auto again = readIdentity();
  expectTheKeyAndTheSignInBack(*account, again);
}

}  // namespace
}  // namespace kv::backend
