/*
 * Tests the keychain helpers over a FakeSecretStore. Saves replace the protected item, and loads
 * return data only on success, with the status passed through. A refused protected write falls
 * back to the legacy store once, and other failures are returned unchanged. secureRandomData must
 * return exactly the requested count and turn negative or impossible counts into an unavailable
 * TransportError.
 */
#include "transport/signalling/keychain.h"

#include <gtest/gtest.h>

#include "platform/fake_secret_store.h"
#include "transport/signalling/secure_random.h"
#include "test_bytes.h"

namespace kv::signalling {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Operation;

// Same query redirected to the legacy store, used to inspect or target the fallback copy.
SecretQuery legacyOf(SecretQuery query) {
  query.protected_store = false;
  return query;
}

class KeychainTest : public ::testing::Test {
 protected:
  FakeSecretStore store;
  const SecretQuery query = keychainQuery("dev.kestrelvane.test.v1", "someone");
};

TEST_F(KeychainTest, SaveReplacesTheItemOnTheProtectedStore) {
  ASSERT_EQ(keychainSave(bytesOf("one"), query, store), platform::kSecretSuccess);
  ASSERT_EQ(keychainSave(bytesOf("two"), query, store), platform::kSecretSuccess);
  EXPECT_EQ(store.item(query), bytesOf("two"));
  // A successful protected save leaves nothing in the legacy store.
  EXPECT_EQ(store.itemCount(false), 0u);
  const auto loaded = keychainLoad(query, store);
  EXPECT_EQ(loaded.status, platform::kSecretSuccess);
  EXPECT_EQ(loaded.data, bytesOf("two"));
}

TEST_F(KeychainTest, LoadOfAMissingItemIsNothingWithNotFound) {
  const auto loaded = keychainLoad(query, store);
  EXPECT_FALSE(loaded.data.has_value());
  EXPECT_EQ(loaded.status, platform::kSecretItemNotFound);
}

TEST_F(KeychainTest, LoadPassesOnOtherStatuses) {
  store.setItem(query, bytesOf("kept"));
  // Only the first copy is forced to fail; the item still exists, yet the load returns no data and
  // hands back the failure status.
  store.forceStatus(Op::copy, true, platform::kSecretIoError, 1);
  const auto loaded = keychainLoad(query, store);
  EXPECT_FALSE(loaded.data.has_value());
  EXPECT_EQ(loaded.status, platform::kSecretIoError);
}

// One refused protected replace leads to one legacy replace, and used_legacy_store reports that
// the fallback happened.
TEST_F(KeychainTest, MissingEntitlementFallsBackToTheLegacyStoreExactlyOnce) {
  store.forceStatus(Op::replace, true, platform::kSecretMissingEntitlement);
  const auto result = keychainSaveReporting(bytesOf("secret"), query, store);
  EXPECT_EQ(result.status, platform::kSecretSuccess);
  EXPECT_TRUE(result.used_legacy_store);
  EXPECT_EQ(store.item(legacyOf(query)), bytesOf("secret"));
  EXPECT_EQ(store.callCount(Op::replace, true), 1u);
  EXPECT_EQ(store.callCount(Op::replace, false), 1u);
}

// A query already aimed at the legacy store has nowhere to fall back to, so the refusal is
// returned after a single call.
TEST_F(KeychainTest, MissingEntitlementOnTheLegacyStoreIsReturnedWithoutAnotherAttempt) {
  store.forceStatus(Op::replace, false, platform::kSecretMissingEntitlement);
  const auto result = keychainSaveReporting(bytesOf("secret"), legacyOf(query), store);
  EXPECT_EQ(result.status, platform::kSecretMissingEntitlement);
  EXPECT_FALSE(result.used_legacy_store);
  EXPECT_EQ(store.callCount(Op::replace), 1u);
}

TEST_F(KeychainTest, OtherWriteFailuresAreReturnedAsTheyAreAndKeepTheItem) {
  store.setItem(query, bytesOf("kept"));
  store.forceStatus(Op::replace, true, platform::kSecretIoError);
  EXPECT_EQ(keychainSave(bytesOf("x"), query, store), platform::kSecretIoError);
  // An I/O error is not a reason to fall back: no legacy write happens and the old item stays.
  EXPECT_EQ(store.callCount(Op::replace, false), 0u);
  EXPECT_EQ(store.item(query), bytesOf("kept"));
}

TEST(SecureRandom, GivesExactlyTheAskedCount) {
  EXPECT_TRUE(secureRandomData(0).empty());
  const Bytes a = secureRandomData(32);
  const Bytes b = secureRandomData(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws matching is practically impossible, so equality would mean the source is not
  // random.
  EXPECT_NE(a, b);
  EXPECT_EQ(secureRandomData(1000).size(), 1000u);
}

// Negative counts and a count too large to allocate must throw unavailable instead of aborting or
// returning a short buffer.
TEST(SecureRandom, NegativeOrImpossibleCountsAreAnErrorNotAStop) {
  for (const std::int64_t count : {std::int64_t{-1}, std::int64_t{-32}, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(testing::transportErrorOf([&] { secureRandomData(count); }), TransportError::Kind::unavailable)
        << count;
  }
}

}  // namespace
}  // namespace kv::signalling
