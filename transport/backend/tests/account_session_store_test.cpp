#include <gtest/gtest.h>

#include "platform/fake_secret_store.h"
#include "transport/backend/account_session_store.h"

namespace kv::backend {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Operation;

const platform::SecretQuery& current() { return AccountSessionStore::sessionQuery(); }
const platform::SecretQuery& legacy() { return AccountSessionStore::legacyQuery(); }

TEST(AccountSessionStore, QueriesNameTheAccountItemOnBothStores) {
  EXPECT_EQ(current().service, "dev.kestrelvane.account.v1");
  EXPECT_EQ(current().account, "quenda");
  EXPECT_TRUE(current().protected_store);
  EXPECT_EQ(legacy().service, current().service);
  EXPECT_EQ(legacy().account, current().account);
  EXPECT_FALSE(legacy().protected_store);
}

TEST(AccountSessionStore, SaveLoadAndDelete) {
  FakeSecretStore secrets;
  AccountSessionStore store(secrets);
  EXPECT_FALSE(store.loadSavedSession());
  EXPECT_EQ(store.saveSession(bytesOf("one")), platform::kSecretSuccess);
  EXPECT_EQ(store.saveSession(bytesOf("two")), platform::kSecretSuccess);
  EXPECT_EQ(store.loadSavedSession(), bytesOf("two"));
  secrets.setItem(legacy(), bytesOf("old"));
  store.deleteSavedSession();
  EXPECT_EQ(secrets.itemCount(true) + secrets.itemCount(false), 0u);
  EXPECT_FALSE(store.loadSavedSession());
}

TEST(AccountSessionStore, LegacyItemMovesToTheProtectedStoreOnce) {
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("legacy session"));
  AccountSessionStore store(secrets);

  EXPECT_EQ(store.loadSavedSession(), bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(current()), bytesOf("legacy session"));
  EXPECT_FALSE(secrets.item(legacy()));

  secrets.clearCalls();
  EXPECT_EQ(store.loadSavedSession(), bytesOf("legacy session"));
  EXPECT_EQ(secrets.callCount(Op::copy, false), 0u);  // found where it now lives
}

TEST(AccountSessionStore, LegacyItemStaysWhenTheCopyCannotBeWritten) {
  // The protected store is out of reach: the save falls back to the legacy store itself, so
  // deleting the legacy item afterwards would throw the session away.
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("legacy session"));
  secrets.forceStatus(Op::add, true, platform::kSecretMissingEntitlement);
  AccountSessionStore store(secrets);
  EXPECT_EQ(store.loadSavedSession(), bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(legacy()), bytesOf("legacy session"));

  secrets.clearForcedStatuses();
  secrets.forceStatus(Op::add, true, platform::kSecretIoError);
  EXPECT_EQ(store.loadSavedSession(), bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(legacy()), bytesOf("legacy session"));
}

TEST(AccountSessionStore, FailedWriteNeverLosesTheStoredSession) {
  const platform::SecretStatus failures[] = {platform::kSecretIoError, platform::kSecretDuplicateItem, -1};
  for (const auto failure : failures) {
    FakeSecretStore secrets;
    AccountSessionStore store(secrets);
    ASSERT_EQ(store.saveSession(bytesOf("signed in")), platform::kSecretSuccess);

    secrets.forceStatus(Op::add, true, failure, 1);
    EXPECT_EQ(store.saveSession(bytesOf("refreshed")), failure);
    EXPECT_EQ(store.loadSavedSession(), bytesOf("signed in")) << failure;
  }
}

TEST(AccountSessionStore, FailedFallbackWriteKeepsTheLegacySession) {
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("signed in"));
  secrets.forceStatus(Op::add, true, platform::kSecretMissingEntitlement);
  secrets.forceStatus(Op::add, false, platform::kSecretIoError, 1);
  AccountSessionStore store(secrets);
  EXPECT_EQ(store.saveSession(bytesOf("refreshed")), platform::kSecretIoError);
  EXPECT_EQ(secrets.item(legacy()), bytesOf("signed in"));
}

TEST(AccountSessionStore, FallbackWriteReachesTheLegacyStore) {
  FakeSecretStore secrets;
  secrets.forceStatus(Op::add, true, platform::kSecretMissingEntitlement);
  AccountSessionStore store(secrets);
  EXPECT_EQ(store.saveSession(bytesOf("session")), platform::kSecretSuccess);
  EXPECT_EQ(secrets.item(legacy()), bytesOf("session"));
  EXPECT_EQ(store.loadSavedSession(), bytesOf("session"));
}

}  // namespace
}  // namespace kv::backend
