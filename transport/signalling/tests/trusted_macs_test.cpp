#include "transport/signalling/trusted_macs.h"

#include <gtest/gtest.h>

#include "platform/fake_secret_store.h"
#include "test_bytes.h"
#include "transport/signalling/keychain.h"

namespace kv::signalling {
namespace {

using platform::FakeSecretStore;
using Op = FakeSecretStore::Operation;
using Kind = MacIdentityCheck::Kind;

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
SecretQuery itemOf(const std::string& account) { return keychainQuery(kTrustedMacsService, account); }

class TrustedMacsTest : public ::testing::Test {
 protected:
  FakeSecretStore store;
  TrustedMacs macs{std::make_shared<TrustedMacs::KeychainStorage>(store)};
  const Date t0{700'000'000.0};
};

TEST_F(TrustedMacsTest, Verdicts) {
  EXPECT_EQ(macs.check("mac-1", key(1), "uid"), MacIdentityCheck::firstMac());
  macs.trust("mac-1", "Studio", key(1), "uid", t0);
  EXPECT_EQ(macs.check("MAC-1", key(1), "uid"), MacIdentityCheck::known());
  EXPECT_EQ(macs.check("mac-1", key(1), "uid"), MacIdentityCheck::known());  // lower case finds upper case
  EXPECT_EQ(macs.check("mac-1", key(2), "uid"), MacIdentityCheck::changed(key(1)));
  EXPECT_EQ(macs.check("mac-9", key(1), "uid"), MacIdentityCheck::known());  // known key, other identifier
  EXPECT_EQ(macs.check("mac-2", key(2), "uid"), MacIdentityCheck::newMac());
  EXPECT_EQ(macs.check("mac-1", key(1), "other-uid"), MacIdentityCheck::firstMac());
}

TEST_F(TrustedMacsTest, IdentifiersAreStoredUpperCase) {
  macs.trust("ab-cd", "Studio", key(1), "uid", t0);
  const auto blob = store.item(itemOf("uid"));
  ASSERT_TRUE(blob);
  EXPECT_NE(textOf(*blob).find("\"id\":\"AB-CD\""), std::string::npos) << textOf(*blob);
}

TEST_F(TrustedMacsTest, EachIdentifierAndEachKeyOccurAtMostOnce) {
  macs.trust("MAC-1", "One", key(1), "uid", t0);
  macs.trust("MAC-2", "Two", key(2), "uid", t0);
  macs.trust("mac-1", "One again", key(3), "uid", t0.adding(1));  // same id, new key
  macs.trust("MAC-4", "Two moved", key(2), "uid", t0.adding(2));  // same key, new id
  EXPECT_EQ(macs.check("MAC-1", key(3), "uid"), MacIdentityCheck::known());
  EXPECT_EQ(macs.check("MAC-2", key(9), "uid").kind, Kind::new_mac);
  EXPECT_EQ(macs.check("MAC-4", key(2), "uid"), MacIdentityCheck::known());
  const auto blob = textOf(*store.item(itemOf("uid")));
  EXPECT_EQ(blob.find("MAC-2"), std::string::npos);
  EXPECT_EQ(blob.find("\"One\""), std::string::npos);
}

TEST_F(TrustedMacsTest, KeysThatAreNot32BytesChangeNothing) {
  macs.trust("MAC-1", "Bad", Bytes(31, 1), "uid", t0);
  EXPECT_FALSE(store.item(itemOf("uid")).has_value());
}

TEST_F(TrustedMacsTest, ForgetAndForgetAll) {
  macs.trust("MAC-1", "One", key(1), "uid", t0);
  macs.trust("MAC-2", "Two", key(2), "uid", t0);
  macs.forget("mac-1", "uid");
  EXPECT_EQ(macs.check("MAC-1", key(9), "uid"), MacIdentityCheck::newMac());
  EXPECT_EQ(macs.check("MAC-2", key(2), "uid"), MacIdentityCheck::known());
  macs.forgetAll("uid");
  EXPECT_FALSE(store.item(itemOf("uid")).has_value());
  EXPECT_EQ(macs.check("MAC-2", key(2), "uid"), MacIdentityCheck::firstMac());
}

TEST_F(TrustedMacsTest, UnreadableStoreGivesUnavailableAndChangesNothing) {
  macs.trust("MAC-1", "One", key(1), "uid", t0);
  const auto stored = store.item(itemOf("uid"));
  store.forceStatus(Op::copy, true, platform::kSecretIoError);
  EXPECT_EQ(macs.check("MAC-1", key(1), "uid"), MacIdentityCheck::unavailable());
  macs.trust("MAC-2", "Two", key(2), "uid", t0);
  macs.forget("MAC-1", "uid");
  EXPECT_EQ(store.item(itemOf("uid")), stored);
  EXPECT_EQ(store.callCount(Op::replace), 1u);
}

TEST_F(TrustedMacsTest, MissingEntitlementOrUndecodableBlobReadsAsEmpty) {
  store.forceStatus(Op::copy, true, platform::kSecretMissingEntitlement, 1);
  EXPECT_EQ(macs.check("MAC-1", key(1), "uid"), MacIdentityCheck::firstMac());
  store.setItem(itemOf("uid"), bytesOf("{broken"));
  EXPECT_EQ(macs.check("MAC-1", key(1), "uid"), MacIdentityCheck::firstMac());
}

}  // namespace
}  // namespace kv::signalling
