// Behaviour every SecretStore shares. The Secret Service cases need a private keyring
// session; they run under tests/with-keyring.sh and skip elsewhere.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libsecret/secret.h>

#include "platform/encoding.h"
#include "platform/fake_secret_store.h"
#include "platform/secret_store.h"
#include "platform/secret_store_file.h"
#include "platform/secret_store_libsecret.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

struct Implementation {
  const char* name;
  bool needs_keyring;
  std::function<std::unique_ptr<SecretStore>(const TempDir&)> make;
};

// Names the row in test listings.
void PrintTo(const Implementation& row, std::ostream* out) { *out << '"' << row.name << '"'; }

bool inKeyringSession() { return std::getenv("KV_TEST_KEYRING_SESSION") != nullptr; }

class SecretStoreContract : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (GetParam().needs_keyring && !inKeyringSession()) GTEST_SKIP() << "needs tests/with-keyring.sh";
    store_ = GetParam().make(dir_);
    // A keyring outlives a test; a fresh service name keeps tests from meeting each other's items.
    service_ = "dev.kestrelvane.test." + Uuid::random().text();
  }
  SecretQuery query(std::string account, bool protected_store = true) const {
    return SecretQuery{service_, std::move(account), protected_store};
  }

  TempDir dir_;
  std::unique_ptr<SecretStore> store_;
  std::string service_;
};

TEST_P(SecretStoreContract, StatusCodesOfEachOperation) {
  const auto item = query("ed25519");
  Bytes out = bytesOf("untouched");
  EXPECT_EQ(store_->copy(item, out), kSecretItemNotFound);
  EXPECT_EQ(out, bytesOf("untouched"));
  EXPECT_EQ(store_->remove(item), kSecretItemNotFound);
  EXPECT_EQ(store_->add(item, bytesOf("first")), kSecretSuccess);
  EXPECT_EQ(store_->add(item, bytesOf("second")), kSecretDuplicateItem);
  EXPECT_EQ(store_->copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("first"));  // a refused add keeps the old value
  EXPECT_EQ(store_->remove(item), kSecretSuccess);
  EXPECT_EQ(store_->copy(item, out), kSecretItemNotFound);
  EXPECT_EQ(store_->add(item, bytesOf("third")), kSecretSuccess);
  EXPECT_EQ(store_->copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("third"));
}

// A replace adds what is missing and changes what is there, one item whatever it met.
TEST_P(SecretStoreContract, ReplaceAddsOrChangesTheOneItem) {
  const auto item = query("session");
  Bytes out;
  EXPECT_EQ(store_->replace(item, bytesOf("first")), kSecretSuccess);
  EXPECT_EQ(store_->copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("first"));
  EXPECT_EQ(store_->replace(item, bytesOf("second")), kSecretSuccess);
  EXPECT_EQ(store_->copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("second"));
  EXPECT_EQ(store_->add(item, bytesOf("third")), kSecretDuplicateItem);
  EXPECT_EQ(store_->remove(item), kSecretSuccess);
  EXPECT_EQ(store_->copy(item, out), kSecretItemNotFound);  // one item, not two
}

TEST_P(SecretStoreContract, ValuesComeBackByteForByte) {
  Bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"empty", {}},
      {"one_zero_byte", {0}},
      {"every_byte_value", every_byte},
      {"seed_sized", Bytes(32, 0xA5)},
      {"json_text", bytesOf(R"([{"id":"x","name":"Ann’s phone"}])")},
      {"large", Bytes(64 * 1024, 0x5A)},
  };
  for (const auto& [account, value] : rows) {
    SCOPED_TRACE(account);
    ASSERT_EQ(store_->add(query(account), value), kSecretSuccess);
    Bytes out = bytesOf("junk");
    ASSERT_EQ(store_->copy(query(account), out), kSecretSuccess);
    EXPECT_EQ(out, value);
  }
}

TEST_P(SecretStoreContract, ItemsAreKeptApartByServiceAccountAndStore) {
  const std::vector<SecretQuery> items = {
      query("a"), query("a", false), query("b"), SecretQuery{service_ + ".other", "a", true},
      // Names that a careless mapping to file names would merge or escape with.
      query("x@y"), SecretQuery{service_ + "@x", "y", true}, query("../a"), query("..%2Fa"), query(""), query("/"),
      query("a/b"), query("a%2Fb"), query("."), query(".."), query("ünïcode"),
      query(std::string(300, 'L')), query(std::string(299, 'L') + "M")};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(store_->add(items[i], bytesOf(std::to_string(i))), kSecretSuccess);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes out;
    ASSERT_EQ(store_->copy(items[i], out), kSecretSuccess);
    EXPECT_EQ(out, bytesOf(std::to_string(i)));
  }
  EXPECT_EQ(store_->remove(query("a")), kSecretSuccess);
  Bytes out;
  EXPECT_EQ(store_->copy(query("a", false), out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("1"));
}

std::vector<Implementation> implementations() {
  return {
      {"Fake", false, [](const TempDir&) { return std::make_unique<FakeSecretStore>(); }},
      {"File", false, [](const TempDir& dir) { return std::make_unique<SecretStoreFile>(dir.path() / "secrets"); }},
      {"Libsecret", true, [](const TempDir&) { return std::make_unique<SecretStoreLibsecret>(); }},
  };
}

INSTANTIATE_TEST_SUITE_P(All, SecretStoreContract, ::testing::ValuesIn(implementations()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(SecretStoreLibsecret, RefusesNamesTheServiceCannotCarry) {
  if (!inKeyringSession()) GTEST_SKIP() << "needs tests/with-keyring.sh";
  SecretStoreLibsecret store;
  // D-Bus strings are UTF-8 without NUL; anything else must fail plainly, not abort.
  const std::vector<SecretQuery> rows = {
      {"dev.kestrelvane.test", std::string("nul\0byte", 8), true},
      {"dev.kestrelvane.test\xff", "account", true},
      {"dev.kestrelvane.test", "\xc3", false},
  };
  for (const auto& row : rows) {
    Bytes out;
    EXPECT_EQ(store.add(row, bytesOf("v")), kSecretIoError);
    EXPECT_EQ(store.copy(row, out), kSecretIoError);
    EXPECT_EQ(store.remove(row), kSecretIoError);
  }
}

// Another program's item under the same attribute names but its own schema is not ours: not
// read, not counted as a duplicate and not removed, although lookups match on the attributes.
TEST(SecretStoreLibsecret, AnotherProgramsItemWithTheSameAttributesIsNotOurs) {
  if (!inKeyringSession()) GTEST_SKIP() << "needs tests/with-keyring.sh";
  static const SecretSchema kOther = {
      "org.example.Other",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const SecretQuery query{"dev.kestrelvane.test.other", "shared", true};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOther, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr, &error,
                                         "service", query.service.c_str(), "account", query.account.c_str(), "store",
                                         "protected", nullptr));
  SecretStoreLibsecret store;
  Bytes out;
  EXPECT_EQ(store.copy(query, out), kSecretItemNotFound);
  EXPECT_EQ(store.add(query, bytesOf("ours")), kSecretSuccess);
  EXPECT_EQ(store.copy(query, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("ours"));
  EXPECT_EQ(store.remove(query), kSecretSuccess);
  EXPECT_EQ(store.remove(query), kSecretItemNotFound);
  gchar* theirs = secret_password_lookup_sync(&kOther, nullptr, &error, "service", query.service.c_str(), "account",
                                              query.account.c_str(), "store", "protected", nullptr);
  EXPECT_STREQ(theirs, "theirs");
  secret_password_free(theirs);
  EXPECT_TRUE(secret_password_clear_sync(&kOther, nullptr, &error, "service", query.service.c_str(), nullptr));
  if (error) g_error_free(error);
}

TEST(SecretServiceProbe, FindsTheKeyringDaemon) {
  if (!inKeyringSession()) GTEST_SKIP() << "needs tests/with-keyring.sh";
  EXPECT_TRUE(secretServiceAvailable());
}

TEST(SecretServiceProbe, ReturnsQuicklyWithoutABus) {
  // Neither variable: no bus to ask, and none may be launched.
  const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string address = saved_address ? saved_address : "";
  const std::string runtime = saved_runtime ? saved_runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  EXPECT_FALSE(secretServiceAvailable());
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-runtime-dir/bus", 1);
  EXPECT_FALSE(secretServiceAvailable());
  if (saved_address) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (saved_runtime) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kv::platform
