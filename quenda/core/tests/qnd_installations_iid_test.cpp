#include "quenda/core/qnd_installations_iid_store.h"

#include <openssl/sha.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/promise_combine.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "testing/bad_files.h"

namespace kv::quenda {
namespace {

using platform::FakeSecretStore;
using testing::TestHost;

constexpr const char* kBundle = "dev.kestrelvane.host";

platform::SecretQuery keyQuery(const std::string& prefix) {
  return {kQNDLegacyKeyPairService, prefix + kBundle, false};
}

void writeKeyPairFile(TestHost& host, const nlohmann::json& dictionary) {
  const auto directory = host.applicationSupport() / "Velloran" / "QuendaInstanceID";
  std::filesystem::create_directories(directory);
  const Bytes xml = writeXMLPropertyList(dictionary);
  std::ofstream(directory / "com.velloran.iid-keypair.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(xml.data()), static_cast<std::streamsize>(xml.size()));
}

std::string tokenArchive(const std::string& class_name, const std::string& token) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>$archiver</key><string>NSKeyedArchiver</string>
<key>$version</key><integer>100000</integer>
<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
<key>$objects</key><array>
  <string>$null</string>
  <dict><key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict>
        <key>token</key><dict><key>CF$UID</key><integer>2</integer></dict></dict>
  <string>)" + token + R"(</string>
  <dict><key>$classname</key><string>)" + class_name + R"(</string>
        <key>$classes</key><array><string>)" + class_name + R"(</string><string>NSObject</string></array></dict>
</array></dict></plist>)";
}

TEST(QNDInstallationsIIDStore, WithoutTheFlagNoIdentifierIsReadWhateverTheKeychainHolds) {
  TestHost host;
  host.secrets().setItem(keyQuery(kQNDLegacyPublicKeyTagPrefix), bytesOf("public key"));
  writeKeyPairFile(host, {{"other", "value"}});
  const auto outcome = await(QNDInstallationsIIDStore().existingIID());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, kVLPPromiseErrorCodeValidationFailure);
}

TEST(QNDInstallationsIIDStore, AFlagWithoutAPublicKeyIsNoIdentifierEither) {
  TestHost host;
  writeKeyPairFile(host, {{kQNDLegacyKeyPairFlagKey, true}});
  EXPECT_FALSE(await(QNDInstallationsIIDStore().existingIID()).ok());
}

TEST(QNDInstallationsIIDStore, TheIdentifierIsTheMarkedStartOfTheKeyDigest) {
  TestHost host;
  writeKeyPairFile(host, {{kQNDLegacyKeyPairFlagKey, "1"}});
  // A key whose digest begins with 0xAB.
  Bytes key;
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (int i = 0;; ++i) {
    key = bytesOf("public key " + std::to_string(i));
    SHA1(key.data(), key.size(), digest);
    if (digest[0] == 0xAB) break;
  }
  host.secrets().setItem(keyQuery(kQNDLegacyPublicKeyTagPrefix), key);
  const auto iid = await(QNDInstallationsIIDStore().existingIID());
  ASSERT_TRUE(iid.ok()) << iid.error();
  ASSERT_EQ(iid.value().size(), 11u);
  const auto decoded = platform::base64UrlDecode(iid.value());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 8u);
  EXPECT_EQ((*decoded)[0], 0x7B);
  EXPECT_TRUE(std::equal(decoded->begin() + 1, decoded->end(), digest + 1));
}

TEST(QNDInstallationsIIDStore, EveryIdentifierStartsWithCDEOrF) {
  for (int i = 0; i < 64; ++i) {
    const std::string iid = QNDInstallationsIIDStore::IIDWithPublicKeyData(bytesOf("key " + std::to_string(i)));
    ASSERT_EQ(iid.size(), 11u);
    EXPECT_NE(std::string("cdef").find(iid[0]), std::string::npos) << iid;
  }
}

TEST(QNDInstallationsIIDStore, DeletingWhenNothingExistsSucceeds) {
  TestHost host;
  EXPECT_TRUE(await(QNDInstallationsIIDStore().deleteExistingIID()).ok());
}

TEST(QNDInstallationsIIDStore, DeletingRemovesTheFlagAndBothKeys) {
  TestHost host;
  writeKeyPairFile(host, {{kQNDLegacyKeyPairFlagKey, true}, {"kept", "value"}});
  host.secrets().setItem(keyQuery(kQNDLegacyPublicKeyTagPrefix), bytesOf("public"));
  host.secrets().setItem(keyQuery(kQNDLegacyPrivateKeyTagPrefix), bytesOf("private"));
  ASSERT_TRUE(await(QNDInstallationsIIDStore().deleteExistingIID()).ok());
  const auto file = readPropertyListFile(host.applicationSupport() / "Velloran/QuendaInstanceID/com.velloran.iid-keypair.plist");
  EXPECT_EQ(file, std::optional<nlohmann::json>(nlohmann::json{{"kept", "value"}}));
  EXPECT_EQ(host.secrets().itemCount(false), 0u);
}

// What a user or a crash may leave where the key pair's marker is kept reads as no identifier,
// at once: never followed, never read without end.
class BadKeyPairFiles : public ::testing::TestWithParam<test_support::BadFile> {};

TEST_P(BadKeyPairFiles, ReadAsNoIdentifierAndAreLeftAlone) {
  TestHost host;
  const auto file = host.applicationSupport() / "Velloran/QuendaInstanceID/com.velloran.iid-keypair.plist";
  const Bytes marker = writeXMLPropertyList({{kQNDLegacyKeyPairFlagKey, true}});
  test_support::plantBadFile(file, GetParam(), textOf(marker));
  host.secrets().setItem(keyQuery(kQNDLegacyPublicKeyTagPrefix), bytesOf("public"));
  const auto outcome = await(QNDInstallationsIIDStore().existingIID());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, kVLPPromiseErrorCodeValidationFailure);
  EXPECT_FALSE(readPropertyListFile(file).has_value());
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_EQ(readPropertyListFile(test_support::elsewhereFor(file)),
              std::optional<nlohmann::json>(nlohmann::json{{kQNDLegacyKeyPairFlagKey, true}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadKeyPairFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(QNDInstallationsIIDStore, AKeychainFailureStopsTheDeletionBeforeThePrivateKey) {
  TestHost host;
  host.secrets().forceStatus(FakeSecretStore::Operation::remove, false, platform::kSecretIoError, 1);
  const auto outcome = await(QNDInstallationsIIDStore().deleteExistingIID());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().domain, "com.quenda.installations");
  EXPECT_EQ(outcome.error().code, 1);
  EXPECT_EQ(outcome.error().localizedFailureReason(), "SecItemDelete (-36)");
  EXPECT_EQ(host.secrets().callCount(FakeSecretStore::Operation::remove, false), 1u);
}

struct TokenRow {
  const char* name;
  std::optional<std::string> archive;  // nothing: no keychain item
  const char* outcome;
};

const TokenRow kTokens[] = {
    {"a token archive", tokenArchive("QNDInstanceIDTokenInfo", "legacy-token"), "legacy-token"},
    {"another class", tokenArchive("SomethingElse", "legacy-token"),
     "IID token data stored in Keychain is corrupted or in an incompatible format."},
    {"an empty token", tokenArchive("QNDInstanceIDTokenInfo", ""),
     "IID token data stored in Keychain is corrupted or in an incompatible format."},
    {"bytes that are no archive", std::string("garbage"),
     "IID token data stored in Keychain is corrupted or in an incompatible format."},
    {"no item", std::nullopt, "IID token data stored in Keychain is corrupted or in an incompatible format."},
};

class LegacyTokens : public ::testing::TestWithParam<TokenRow> {};

TEST_P(LegacyTokens, AreReadFromTheSendersItem) {
  TestHost host;
  if (GetParam().archive) host.secrets().setItem({"123456789012:*", kBundle, false}, bytesOf(*GetParam().archive));
  const auto outcome = await(QNDInstallationsIIDTokenStore("123456789012").existingIIDDefaultToken());
  EXPECT_EQ(outcome.ok() ? outcome.value() : outcome.error().localizedFailureReason(), GetParam().outcome)
      << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, LegacyTokens, ::testing::ValuesIn(kTokens),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

}  // namespace
}  // namespace kv::quenda
