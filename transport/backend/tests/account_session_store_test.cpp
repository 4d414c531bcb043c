/*
 * Checks the account-session store against a fake secret store that keeps a protected and a legacy
 * copy of one account item. The fake can force a status for each operation and store. Saves go to
 * the protected store and fall back to the legacy one when it refuses. Loads move a legacy item
 * across once, and deletes clear both stores. Failed reads and writes must report their status and
 * leave any stored session in place.
 */
#include <gtest/gtest.h>

#include "platform/fake_secret_store.h"
#include "transport/backend/account_session_store.h"

namespace kv::backend {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Operation;

// Shorthands for the store's two fixed queries, used to plant and inspect items in the fake
// directly.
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

// The second save replaces the first rather than adding a second item. Delete also removes a
// legacy item planted after the saves, so both store counts fall to zero.
TEST(AccountSessionStore, SaveLoadAndDelete) {
  FakeSecretStore secrets;
  AccountSessionStore store(secrets);
  EXPECT_FALSE(store.loadSavedSession().data);
  EXPECT_EQ(store.saveSession(bytesOf("one")), platform::kSecretSuccess);
  EXPECT_EQ(store.saveSession(bytesOf("two")), platform::kSecretSuccess);
  EXPECT_EQ(store.loadSavedSession().data, bytesOf("two"));
  secrets.setItem(legacy(), bytesOf("old"));
  store.deleteSavedSession();
  EXPECT_EQ(secrets.itemCount(true) + secrets.itemCount(false), 0u);
  EXPECT_FALSE(store.loadSavedSession().data);
}

// The first load finds only the legacy item, copies it to the protected store and removes the
// legacy one. The second load, with the call log cleared, must not read the legacy store at all.
TEST(AccountSessionStore, LegacyItemMovesToTheProtectedStoreOnce) {
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("legacy session"));
  AccountSessionStore store(secrets);

  EXPECT_EQ(store.loadSavedSession().data, bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(current()), bytesOf("legacy session"));
  EXPECT_FALSE(secrets.item(legacy()));

  secrets.clearCalls();
  EXPECT_EQ(store.loadSavedSession().data, bytesOf("legacy session"));
  EXPECT_EQ(secrets.callCount(Op::copy, false), 0u);  // found where it now lives
}

TEST(AccountSessionStore, LegacyItemStaysWhenTheCopyCannotBeWritten) {
  // The protected store is out of reach: the save falls back to the legacy store itself, so
  // deleting the legacy item afterwards would throw the session away.
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("legacy session"));
  // Every protected replace is refused for entitlement, so the migration's write lands in the
  // legacy store and the legacy item must survive. With an I/O error instead, the copy fails and
  // the legacy item must still stay.
  secrets.forceStatus(Op::replace, true, platform::kSecretMissingEntitlement);
  AccountSessionStore store(secrets);
  EXPECT_EQ(store.loadSavedSession().data, bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(legacy()), bytesOf("legacy session"));

  secrets.clearForcedStatuses();
  secrets.forceStatus(Op::replace, true, platform::kSecretIoError);
  EXPECT_EQ(store.loadSavedSession().data, bytesOf("legacy session"));
  EXPECT_EQ(secrets.item(legacy()), bytesOf("legacy session"));
}

TEST(AccountSessionStore, AStoreThatCannotBeReadIsNotAMissingSessionAndIsLeftAlone) {
  // A keyring left locked (its prompt dismissed) or not answering: the session is still there.
  for (const auto failure : {platform::kSecretLocked, platform::kSecretIoError}) {
    FakeSecretStore secrets;
    secrets.setItem(current(), bytesOf("signed in"));
    secrets.setItem(legacy(), bytesOf("older"));
    // The failure is forced for a single protected read, so the second load at the end of the loop
    // reads normally.
    secrets.forceStatus(Op::copy, true, failure, 1);
    AccountSessionStore store(secrets);
    const auto read = store.loadSavedSession();
    EXPECT_FALSE(read.data);
    EXPECT_EQ(read.status, failure);
    EXPECT_EQ(secrets.callCount(Op::copy, false), 0u);  // no move from the legacy store
    // A failed read is not taken as a missing session, so no add, replace or remove may follow it.
    EXPECT_EQ(secrets.callCount(Op::add) + secrets.callCount(Op::replace) + secrets.callCount(Op::remove), 0u);
    EXPECT_EQ(store.loadSavedSession().data, bytesOf("signed in"));  // read again once it answers
  }
  FakeSecretStore empty;
  // Only a store that answers with no item yields the not-found status.
  EXPECT_EQ(AccountSessionStore(empty).loadSavedSession().status, platform::kSecretItemNotFound);
}

TEST(AccountSessionStore, FailedWriteNeverLosesTheStoredSession) {
  // Each status, including one that is not a named constant, must come back from saveSession
  // unchanged.
  const platform::SecretStatus failures[] = {platform::kSecretIoError, platform::kSecretDuplicateItem, -1};
  for (const auto failure : failures) {
    FakeSecretStore secrets;
    AccountSessionStore store(secrets);
    ASSERT_EQ(store.saveSession(bytesOf("signed in")), platform::kSecretSuccess);

    // Only the next protected replace fails, and the session saved before it must still load.
    secrets.forceStatus(Op::replace, true, failure, 1);
    EXPECT_EQ(store.saveSession(bytesOf("refreshed")), failure);
    EXPECT_EQ(store.loadSavedSession().data, bytesOf("signed in")) << failure;
  }
}

TEST(AccountSessionStore, FailedFallbackWriteKeepsTheLegacySession) {
  FakeSecretStore secrets;
  secrets.setItem(legacy(), bytesOf("signed in"));
  // The protected store refuses for entitlement, so the save falls back. The fallback write then
  // fails once with an I/O error, which is what saveSession returns.
  secrets.forceStatus(Op::replace, true, platform::kSecretMissingEntitlement);
  secrets.forceStatus(Op::replace, false, platform::kSecretIoError, 1);
  AccountSessionStore store(secrets);
  EXPECT_EQ(store.saveSession(bytesOf("refreshed")), platform::kSecretIoError);
  EXPECT_EQ(secrets.item(legacy()), bytesOf("signed in"));
}

TEST(AccountSessionStore, FallbackWriteReachesTheLegacyStore) {
  FakeSecretStore secrets;
  secrets.forceStatus(Op::replace, true, platform::kSecretMissingEntitlement);
  AccountSessionStore store(secrets);
  // With no item anywhere and the protected store refusing, the save creates the legacy item and a
  // load finds it there.
  EXPECT_EQ(store.saveSession(bytesOf("session")), platform::kSecretSuccess);
  EXPECT_EQ(secrets.item(legacy()), bytesOf("session"));
  EXPECT_EQ(store.loadSavedSession().data, bytesOf("session"));
}

}  // namespace
}  // namespace kv::backend
