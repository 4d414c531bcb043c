#include "transport/signalling/trusted_viewers.h"

#include <gtest/gtest.h>

#include "core/wire_json.h"
#include "platform/fake_secret_store.h"
#include "test_bytes.h"
#include "transport/signalling/keychain.h"

namespace kv::signalling {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Operation;

Bytes key(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }
SecretQuery itemOf(const std::string& account) { return keychainQuery(kTrustedViewersService, account); }

class TrustedViewersTest : public ::testing::Test {
 protected:
  FakeSecretStore store;
  TrustedViewers viewers{std::make_shared<TrustedViewers::KeychainStorage>(store)};
  const Date t0{700'000'000.0};
};

TEST_F(TrustedViewersTest, TrustAddsAndPersistsPerAccount) {
  viewers.trust({"Ana's iPad", key(1)}, "uid-a", t0);
  viewers.trust({"Ben's iPhone", key(2)}, "uid-a", t0.adding(5));
  viewers.trust({"Cy's iPad", key(3)}, "uid-b", t0);

  EXPECT_EQ(viewers.viewers("uid-a"),
            (std::vector<TrustedViewer>{{key(1), "Ana's iPad", t0}, {key(2), "Ben's iPhone", t0.adding(5)}}));
  EXPECT_EQ(viewers.viewers("uid-b"), (std::vector<TrustedViewer>{{key(3), "Cy's iPad", t0}}));
  EXPECT_TRUE(viewers.isTrusted(key(1), "uid-a"));
  EXPECT_FALSE(viewers.isTrusted(key(1), "uid-b"));
  EXPECT_FALSE(viewers.isTrusted(key(3), "uid-a"));

  // A new object over the same store (a later launch) sees the same lists.
  TrustedViewers later(std::make_shared<TrustedViewers::KeychainStorage>(store));
  EXPECT_EQ(later.viewers("uid-a").size(), 2u);
  EXPECT_TRUE(later.isTrusted(key(3), "uid-b"));
}

TEST_F(TrustedViewersTest, StoredFormIsACompactJsonArray) {
  viewers.trust({"A/B", Bytes(32, 0xFF)}, "uid", Date{1.5});
  const auto blob = store.item(itemOf("uid"));
  ASSERT_TRUE(blob);
  std::string slashes;
  for (int i = 0; i < 42; ++i) slashes += "\\/";  // 32 bytes of 0xFF are 42 "/" and "8=" in Base64
  EXPECT_EQ(textOf(*blob), "[{\"approved_at\":1.5,\"identity\":\"" + slashes + "8=\",\"name\":\"A\\/B\"}]");
}

TEST_F(TrustedViewersTest, TrustingAgainMovesTheEntryToTheEndWithTheNewNameAndDate) {
  viewers.trust({"Old", key(1)}, "uid", t0);
  viewers.trust({"Other", key(2)}, "uid", t0);
  viewers.trust({"New", key(1)}, "uid", t0.adding(60));
  EXPECT_EQ(viewers.viewers("uid"),
            (std::vector<TrustedViewer>{{key(2), "Other", t0}, {key(1), "New", t0.adding(60)}}));
}

TEST_F(TrustedViewersTest, KeysThatAreNot32BytesAreNeverTrustedNorStored) {
  for (const std::size_t size : {0u, 31u, 33u}) {
    viewers.trust({"Odd", key(7, size)}, "uid", t0);
    EXPECT_FALSE(store.item(itemOf("uid")).has_value()) << size;
  }
  // Even when such bytes were put into the list by hand.
  store.setItem(itemOf("uid"), bytesOf(core::encodeSortedKeysJSON(core::encodeJson(std::vector<TrustedViewer>{
                                   {key(7, 31), "Odd", t0}, {key(8, 33), "Odd", t0}}))));
  store.clearCalls();
  EXPECT_FALSE(viewers.isTrusted(key(7, 31), "uid"));
  EXPECT_FALSE(viewers.isTrusted(key(8, 33), "uid"));
  EXPECT_EQ(store.callCount(Op::copy), 0u);  // decided without reading the store
  EXPECT_EQ(viewers.viewers("uid").size(), 2u);
}

TEST_F(TrustedViewersTest, RemoveDropsTheEntryAndWritesAnEmptyListForUnknownAccounts) {
  viewers.trust({"A", key(1)}, "uid", t0);
  viewers.trust({"B", key(2)}, "uid", t0);
  viewers.remove(key(1), "uid");
  EXPECT_EQ(viewers.viewers("uid"), (std::vector<TrustedViewer>{{key(2), "B", t0}}));

  viewers.remove(key(9), "nobody");
  EXPECT_EQ(store.item(itemOf("nobody")), bytesOf("[]"));
}

TEST_F(TrustedViewersTest, UnreadableBlobReadsAsEmptyAndIsReplacedByTheNextTrust) {
  for (const char* blob : {"not json", "{\"identity\":\"AA==\"}", "[{\"name\":\"x\"}]", "[1]"}) {
    store.setItem(itemOf("uid"), bytesOf(blob));
    EXPECT_TRUE(viewers.viewers("uid").empty()) << blob;
    EXPECT_FALSE(viewers.isTrusted(key(1), "uid")) << blob;
  }
  viewers.trust({"A", key(1)}, "uid", t0);
  EXPECT_EQ(viewers.viewers("uid"), (std::vector<TrustedViewer>{{key(1), "A", t0}}));
}

TEST_F(TrustedViewersTest, AStoreReadFailureNeverWipesTheApprovedViewers) {
  viewers.trust({"A", key(1)}, "uid", t0);
  viewers.trust({"B", key(2)}, "uid", t0);
  const auto stored = store.item(itemOf("uid"));

  store.forceStatus(Op::copy, true, platform::kSecretIoError);
  EXPECT_TRUE(viewers.viewers("uid").empty());
  EXPECT_FALSE(viewers.isTrusted(key(1), "uid"));
  viewers.trust({"C", key(3)}, "uid", t0);
  viewers.remove(key(1), "uid");
  EXPECT_EQ(store.callCount(Op::replace), 2u);  // only the two writes before the failure
  EXPECT_EQ(store.item(itemOf("uid")), stored);

  store.clearForcedStatuses();
  EXPECT_EQ(viewers.viewers("uid").size(), 2u);
  EXPECT_TRUE(viewers.isTrusted(key(1), "uid"));
}

TEST_F(TrustedViewersTest, MissingEntitlementReadsAsNoList) {
  store.forceStatus(Op::copy, true, platform::kSecretMissingEntitlement);
  EXPECT_TRUE(viewers.viewers("uid").empty());
  viewers.trust({"A", key(1)}, "uid", t0);
  EXPECT_EQ(store.callCount(Op::replace), 1u);
}

TEST_F(TrustedViewersTest, WriteFailuresLeaveTheListAsItWas) {
  viewers.trust({"A", key(1)}, "uid", t0);
  store.forceStatus(Op::replace, true, platform::kSecretIoError, 1);
  viewers.trust({"B", key(2)}, "uid", t0);  // not reported
  EXPECT_EQ(viewers.viewers("uid"), (std::vector<TrustedViewer>{{key(1), "A", t0}}));
}

TEST_F(TrustedViewersTest, ANonFiniteDateIsNotWritten) {
  viewers.trust({"A", key(1)}, "uid", t0);
  viewers.trust({"B", key(2)}, "uid", Date{std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(viewers.viewers("uid"), (std::vector<TrustedViewer>{{key(1), "A", t0}}));
}

TEST(PairingRequest, EqualityComparesNameAndIdentity) {
  EXPECT_EQ((PairingRequest{"A", Bytes(32, 1)}), (PairingRequest{"A", Bytes(32, 1)}));
  EXPECT_FALSE((PairingRequest{"A", Bytes(32, 1)}) == (PairingRequest{"B", Bytes(32, 1)}));
  EXPECT_FALSE((PairingRequest{"A", Bytes(32, 1)}) == (PairingRequest{"A", Bytes(32, 2)}));
}

TEST(TrustedViewerJson, ReadsAnyKeyOrderAndNeedsAllKeys) {
  const auto v = TrustedViewer::fromJson(
      core::parseJson("{\"name\":\"N\",\"approved_at\":12.25,\"identity\":\"AQID\",\"extra\":true}"));
  EXPECT_EQ(v, (TrustedViewer{Bytes{1, 2, 3}, "N", Date{12.25}}));
  for (const char* bad : {"{\"name\":\"N\",\"approved_at\":1}", "{\"identity\":\"AQID\",\"approved_at\":1}",
                          "{\"identity\":\"AQID\",\"name\":\"N\"}", "{\"identity\":\"AQID\",\"name\":\"N\",\"approved_at\":\"1\"}"})
    EXPECT_THROW(TrustedViewer::fromJson(core::parseJson(bad)), core::JsonError) << bad;
}

}  // namespace
}  // namespace kv::signalling
