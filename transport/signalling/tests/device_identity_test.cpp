/*
 * Tests how loadOrCreateIdentityKey finds, creates and moves the device's identity key, using a
 * FakeSecretStore. The fake keeps items separately for the protected store and the legacy store,
 * counts calls per operation, and can force a status on chosen operations. The tests cover
 * creation, then reads on later launches, migration of a legacy-only item, and fallback when the
 * protected store is refused. They also cover malformed items, read and write failures, creation
 * races with the bounded duplicate retry, and thisDeviceIdentityCode, which gives the stored key's
 * code or nothing.
 */
#include "transport/signalling/device_identity.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/fake_secret_store.h"
#include "test_bytes.h"
#include "transport/signalling/identity_code.h"

namespace kv::signalling {
namespace {

using platform::FakeSecretStore;
using testing::cryptoErrorOf;
using testing::transportErrorOf;
using Op = FakeSecretStore::Operation;

// Same item name as identityQuery but addressed to the legacy store, so a test can place or
// inspect the copy there independently of the protected one.
SecretQuery legacyIdentityQuery() {
  auto q = identityQuery();
  q.protected_store = false;
  return q;
}

TEST(DeviceIdentity, TheQueryNamesTheIdentityItem) {
  const auto q = identityQuery();
  EXPECT_EQ(q.service, "dev.kestrelvane.transport.identity.v1");
  EXPECT_EQ(q.account, "ed25519");
  EXPECT_TRUE(q.protected_store);
}

TEST(DeviceIdentity, CreatedOnceThenLoadedOnEveryLaterLaunch) {
  FakeSecretStore store;
  const auto first = loadOrCreateIdentityKey(store);
  // The protected item holds exactly the raw private key bytes, and the next line pins that length
  // at 32.
  ASSERT_EQ(store.item(identityQuery()), first.raw());
  EXPECT_EQ(store.item(identityQuery())->size(), 32u);

  // Each call reads the store again (nothing cached), as a new launch would.
  for (int launch = 0; launch < 3; ++launch)
    EXPECT_EQ(loadOrCreateIdentityKey(store).publicKey().raw(), first.publicKey().raw());
  // Only one add across all four calls, so every later launch found the item instead of generating
  // a new key.
  EXPECT_EQ(store.callCount(Op::add), 1u);
  EXPECT_EQ(store.callCount(Op::copy, true), 4u);  // the creating call, then 3 launches
}

// 32 bytes encode to 44 characters: ten full 3-byte groups give 40, and the last 2 bytes give 4
// more with one '='. So index 43 is '=' and index 42 is not.
TEST(DeviceIdentity, PublicKeyForInvitationsIs44CharactersOfPaddedBase64) {
  FakeSecretStore store;
  const auto text = platform::base64Encode(loadOrCreateIdentityKey(store).publicKey().raw());
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[42], '=');
}

// A legacy-only item must come back byte for byte, be written to the protected store, and only
// then be removed from the legacy store.
TEST(DeviceIdentity, LegacyOnlyItemIsMigratedUnchanged) {
  FakeSecretStore store;
  const auto legacy = Ed25519PrivateKey::generate();
  store.setItem(legacyIdentityQuery(), legacy.raw());

  EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), legacy.raw());
  EXPECT_EQ(store.item(identityQuery()), legacy.raw());
  EXPECT_FALSE(store.item(legacyIdentityQuery()).has_value());
}

TEST(DeviceIdentity, MigrationWithoutTheProtectedStoreKeepsTheLegacyItem) {
  // The protected store refuses (missing entitlement) on read and on write, so the save falls
  // back to the legacy store; deleting the legacy item after that would lose the identity.
  FakeSecretStore store;
  const auto legacy = Ed25519PrivateKey::generate();
  store.setItem(legacyIdentityQuery(), legacy.raw());
  // Forcing copy, add and replace on the protected store means each launch reads nothing there and
  // each save there is refused.
  store.forceStatus(Op::copy, true, platform::kSecretMissingEntitlement);
  store.forceStatus(Op::add, true, platform::kSecretMissingEntitlement);
  store.forceStatus(Op::replace, true, platform::kSecretMissingEntitlement);

  // Three launches show the legacy item survives repeatedly, not just on the first attempt.
  for (int launch = 0; launch < 3; ++launch) {
    EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), legacy.raw()) << "launch " << launch;
    EXPECT_EQ(store.item(legacyIdentityQuery()), legacy.raw());
  }
}

TEST(DeviceIdentity, MigrationWhoseSaveFailsKeepsTheLegacyItem) {
  FakeSecretStore store;
  const auto legacy = Ed25519PrivateKey::generate();
  store.setItem(legacyIdentityQuery(), legacy.raw());
  // The trailing 1 limits the forced failure to the first replace, so only the first launch's
  // migration save fails.
  store.forceStatus(Op::replace, true, platform::kSecretIoError, 1);

  EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), legacy.raw());
  EXPECT_EQ(store.item(legacyIdentityQuery()), legacy.raw());
  // The next launch migrates it for real.
  EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), legacy.raw());
  EXPECT_EQ(store.item(identityQuery()), legacy.raw());
  EXPECT_FALSE(store.item(legacyIdentityQuery()).has_value());
}

// The second call must still find the key: its protected read is refused, so it reads the legacy
// store where creation put it.
TEST(DeviceIdentity, CreationWithoutTheProtectedStoreLandsInTheLegacyStoreAndStays) {
  FakeSecretStore store;
  store.forceStatus(Op::copy, true, platform::kSecretMissingEntitlement);
  store.forceStatus(Op::add, true, platform::kSecretMissingEntitlement);
  const auto created = loadOrCreateIdentityKey(store);
  EXPECT_EQ(store.item(legacyIdentityQuery()), created.raw());
  EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), created.raw());
}

// label names the row in test output and in the generated test name; legacy chooses which store
// the bad item is placed in.
struct BadStoredKey {
  const char* label;
  Bytes value;
  bool legacy;
  friend void PrintTo(const BadStoredKey& row, std::ostream* os) { *os << row.label; }
};

class DeviceIdentityBadItem : public ::testing::TestWithParam<BadStoredKey> {};

// A malformed item must surface as the parser's size error. It must stay untouched, with no add or
// remove, so a damaged identity is never silently replaced by a new one. Rows use 0, 31 and 64
// bytes on the protected store and 16 on the legacy store.
TEST_P(DeviceIdentityBadItem, IsTheParsersErrorAndIsLeftAlone) {
  FakeSecretStore store;
  const auto q = GetParam().legacy ? legacyIdentityQuery() : identityQuery();
  store.setItem(q, GetParam().value);
  EXPECT_EQ(cryptoErrorOf([&] { loadOrCreateIdentityKey(store); }), CryptoError::Kind::incorrect_key_size);
  EXPECT_EQ(store.item(q), GetParam().value);
  EXPECT_EQ(store.callCount(Op::add), 0u);
  EXPECT_EQ(store.callCount(Op::remove), 0u);
}

INSTANTIATE_TEST_SUITE_P(Items, DeviceIdentityBadItem,
                         ::testing::Values(BadStoredKey{"empty", {}, false}, BadStoredKey{"short", Bytes(31, 1), false},
                                           BadStoredKey{"long", Bytes(64, 1), false},
                                           BadStoredKey{"legacy short", Bytes(16, 1), true}),
                         [](const auto& row) {
                           // GoogleTest parameter names may only hold letters, digits and
                           // underscores, so "legacy short" becomes "legacy_short".
                           std::string name = row.param.label;
                           for (auto& c : name) if (c == ' ') c = '_';
                           return name;
                         });

// A read error other than not-found is thrown as a keychain error carrying the store's status. No
// add follows, so a failed read never leads to creating a key over one that may exist.
TEST(DeviceIdentity, ReadFailuresOtherThanMissingAreKeychainErrors) {
  FakeSecretStore store;
  store.forceStatus(Op::copy, true, platform::kSecretIoError);
  try {
    loadOrCreateIdentityKey(store);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e, TransportError::keychain(platform::kSecretIoError));
  }
  EXPECT_EQ(store.callCount(Op::add), 0u);
}

// A refused add of a freshly generated key is reported with the store's own status rather than
// retried.
TEST(DeviceIdentity, WriteFailureOfANewKeyIsAKeychainError) {
  FakeSecretStore store;
  store.forceStatus(Op::add, true, platform::kSecretIoError);
  try {
    loadOrCreateIdentityKey(store);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e, TransportError::keychain(platform::kSecretIoError));
  }
}

// A store in which another process stores its identity just before our first add.
class RacingStore : public platform::FakeSecretStore {
 public:
  // winner_ is the key another process is pretending to store; raced_ makes the race happen only
  // on the first add.
  explicit RacingStore(Bytes winner) : winner_(std::move(winner)) {}
  // The first add plants the winner's bytes under the same query and reports a duplicate without
  // storing ours. Every later add goes to the ordinary fake.
  platform::SecretStatus add(const SecretQuery& query, const Bytes& value) override {
    if (!raced_) {
      raced_ = true;
      setItem(query, winner_);
      return platform::kSecretDuplicateItem;
    }
    return FakeSecretStore::add(query, value);
  }

 private:
  Bytes winner_;
  bool raced_ = false;
};

// After the duplicate answer the loser must read back and return the winner's key, and the stored
// item must remain the winner's.
TEST(DeviceIdentity, LoserOfACreationRaceReadsTheWinnersKey) {
  const auto winner = Ed25519PrivateKey::generate();
  RacingStore store(winner.raw());
  EXPECT_EQ(loadOrCreateIdentityKey(store).raw(), winner.raw());
  EXPECT_EQ(store.item(identityQuery()), winner.raw());
}

TEST(DeviceIdentity, DuplicateItemRetryIsBounded) {
  // A store that keeps answering "duplicate" without ever showing the item would loop forever
  // if every duplicate meant "read again".
  FakeSecretStore store;
  // With no count, every add on the protected store answers duplicate, while copy never finds an
  // item.
  store.forceStatus(Op::add, true, platform::kSecretDuplicateItem);
  try {
    loadOrCreateIdentityKey(store);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e, TransportError::keychain(platform::kSecretDuplicateItem));
  }
  // Exactly two adds: the first attempt and one retry after a re-read. The second duplicate is
  // then thrown as a keychain error.
  EXPECT_EQ(store.callCount(Op::add, true), 2u);
}

// The code is IdentityCode::make over the stored key's public bytes. A read error and a 5-byte
// item both give nullopt instead of throwing.
TEST(IdentityCode, ThisDeviceIsTheCodeOfTheStoredKeyOrNothing) {
  FakeSecretStore store;
  const auto key = loadOrCreateIdentityKey(store);
  EXPECT_EQ(thisDeviceIdentityCode(store), IdentityCode::make(key.publicKey().raw()));

  FakeSecretStore broken;
  broken.forceStatus(Op::copy, true, platform::kSecretIoError);
  EXPECT_EQ(thisDeviceIdentityCode(broken), std::nullopt);
  FakeSecretStore bad_item;
  bad_item.setItem(identityQuery(), Bytes(5, 0));
  EXPECT_EQ(thisDeviceIdentityCode(bad_item), std::nullopt);
}

}  // namespace
}  // namespace kv::signalling
