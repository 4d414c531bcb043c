/*
 * Checks the FakeSecretStore test double. Add, copy and remove answer with the standard secret
 * statuses. The protected and legacy stores, chosen by the query's last field, hold items apart. A
 * forced status replaces the outcome of one operation on one store until its count runs out or it
 * is cleared. Every call is recorded with its operation, query and status. setItem, item and
 * itemCount let a test seed and inspect the stores directly.
 */
#include "platform/fake_secret_store.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

using Op = FakeSecretStore::Operation;

// The two queries differ only in protected_store, so they name the same item in the protected and
// the legacy store.
const SecretQuery kProtected{"dev.example.service", "account", true};
const SecretQuery kLegacy{"dev.example.service", "account", false};

TEST(FakeSecretStore, AddCopyRemoveWithTheStandardStatuses) {
  FakeSecretStore store;
  // out is preset so the test can see that a copy which finds nothing leaves it as it was.
  Bytes out = bytesOf("untouched");
  EXPECT_EQ(store.copy(kProtected, out), kSecretItemNotFound);
  EXPECT_EQ(out, bytesOf("untouched"));
  EXPECT_EQ(store.add(kProtected, bytesOf("one")), kSecretSuccess);
  // The duplicate add leaves "one" in place, as the copy below shows.
  EXPECT_EQ(store.add(kProtected, bytesOf("two")), kSecretDuplicateItem);
  EXPECT_EQ(store.copy(kProtected, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("one"));
  EXPECT_EQ(store.remove(kProtected), kSecretSuccess);
  EXPECT_EQ(store.remove(kProtected), kSecretItemNotFound);
}

TEST(FakeSecretStore, TheTwoStoresAreSeparate) {
  FakeSecretStore store;
  store.setItem(kLegacy, bytesOf("legacy"));
  Bytes out;
  EXPECT_EQ(store.copy(kProtected, out), kSecretItemNotFound);
  EXPECT_EQ(store.add(kProtected, bytesOf("new")), kSecretSuccess);
  EXPECT_EQ(store.item(kLegacy), bytesOf("legacy"));
  EXPECT_EQ(store.itemCount(true), 1u);
  EXPECT_EQ(store.itemCount(false), 1u);
}

TEST(FakeSecretStore, ForcedStatusesApplyPerOperationAndStore) {
  FakeSecretStore store;
  store.forceStatus(Op::add, true, kSecretMissingEntitlement);
  // The trailing 1 forces the legacy copy for one call only; the protected add has no count, so it
  // stays forced for both adds below until clearForcedStatuses.
  store.forceStatus(Op::copy, false, kSecretIoError, 1);
  EXPECT_EQ(store.add(kProtected, bytesOf("x")), kSecretMissingEntitlement);
  EXPECT_EQ(store.add(kProtected, bytesOf("x")), kSecretMissingEntitlement);
  // A forced add stores nothing.
  EXPECT_EQ(store.item(kProtected), std::nullopt);
  EXPECT_EQ(store.add(kLegacy, bytesOf("x")), kSecretSuccess);
  Bytes out;
  EXPECT_EQ(store.copy(kLegacy, out), kSecretIoError);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(store.copy(kLegacy, out), kSecretSuccess);  // forced once only
  EXPECT_EQ(out, bytesOf("x"));
  store.clearForcedStatuses();
  EXPECT_EQ(store.add(kProtected, bytesOf("y")), kSecretSuccess);
}

TEST(FakeSecretStore, RecordsEveryCall) {
  FakeSecretStore store;
  store.forceStatus(Op::add, true, kSecretMissingEntitlement);
  // Calls are recorded whatever their status, including removes on an empty store and forced adds;
  // callCount without a store sums both stores.
  store.remove(kProtected);
  store.add(kProtected, bytesOf("v"));
  store.remove(kLegacy);
  store.add(kLegacy, bytesOf("v"));
  EXPECT_EQ(store.callCount(Op::add, true), 1u);
  EXPECT_EQ(store.callCount(Op::add, false), 1u);
  EXPECT_EQ(store.callCount(Op::add), 2u);
  EXPECT_EQ(store.callCount(Op::copy), 0u);
  const auto calls = store.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, Op::add);
  EXPECT_EQ(calls[1].status, kSecretMissingEntitlement);
  EXPECT_EQ(calls[3].status, kSecretSuccess);
  EXPECT_FALSE(calls[3].query.protected_store);
  store.clearCalls();
  EXPECT_TRUE(store.calls().empty());
}

}  // namespace
}  // namespace kv::platform
