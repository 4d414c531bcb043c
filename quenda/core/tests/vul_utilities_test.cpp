/*
 * Tests the utility layer: environment helpers that format versions, classify receipts and read
 * kernel parameters; the keychain storage with its in-memory cache; the keychain utility
 * functions; and the user-defaults wrapper's typed reads, validation and suites. Each keychain or
 * defaults test first builds a TestHost, so the fake secret store, fake defaults and captured log
 * are that test's own. Storage calls answer through completions on other threads; the get and set
 * helpers turn those into plain values through a Waiter, reporting "timeout" when nothing arrives.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/vul_app_environment_util.h"
#include "quenda/core/vul_keychain_storage.h"
#include "quenda/core/vul_keychain_utils.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {
namespace {

using platform::DefaultsValue;
using platform::FakeSecretStore;
using testing::TestHost;
using testing::Waiter;

// --- Environment ------------------------------------------------------------------------------

struct VersionRow {
  long major, minor, patch;
  const char* text;
};

class SystemVersions : public ::testing::TestWithParam<VersionRow> {};

// A zero patch is dropped but a zero minor is kept: 15, 0, 0 gives 15.0 while 15, 0, 3 gives
// 15.0.3.
TEST_P(SystemVersions, LeaveOutAZeroPatch) {
  EXPECT_EQ(VULAppEnvironmentUtil::formatSystemVersion(GetParam().major, GetParam().minor, GetParam().patch),
            GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemVersions,
                         ::testing::Values(VersionRow{15, 0, 0, "15.0"}, VersionRow{15, 1, 2, "15.1.2"},
                                           VersionRow{12, 8, 0, "12.8"}, VersionRow{15, 0, 3, "15.0.3"}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(VULAppEnvironmentUtil, TheSystemVersionIsDottedNumbers) {
  const std::string version = VULAppEnvironmentUtil::systemVersion();
  EXPECT_FALSE(version.empty());
  // Only digits and dots may appear; an empty result already fails the line before.
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

struct ReceiptRow {
  // No value behaves as an enabled check in the table below.
  std::optional<bool> check_enabled;
  std::optional<std::string> url;
  bool sandbox;
};

class Receipts : public ::testing::TestWithParam<ReceiptRow> {};

TEST_P(Receipts, AreSandboxOnlyWhenCheckedAndNamedSo) {
  EXPECT_EQ(VULAppEnvironmentUtil::receiptIsSandbox(GetParam().check_enabled, GetParam().url), GetParam().sandbox);
}

// A receipt counts as sandbox only when the check is not switched off and its URL names a
// sandboxReceipt file; a missing URL never does.
INSTANTIATE_TEST_SUITE_P(
    Table, Receipts,
    ::testing::Values(ReceiptRow{false, "file:///Applications/Host.app/Contents/_MASReceipt/sandboxReceipt", false},
                      ReceiptRow{true, "file:///Applications/Host.app/Contents/_MASReceipt/sandboxReceipt", true},
                      ReceiptRow{std::nullopt, "file:///x/_MASReceipt/sandboxReceipt", true},
                      ReceiptRow{std::nullopt, "file:///x/_MASReceipt/receipt", false},
                      ReceiptRow{std::nullopt, std::nullopt, false}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(VULAppEnvironmentUtil, KernelParametersAreReadByNameOnly) {
  EXPECT_EQ(VULAppEnvironmentUtil::getSysctlEntry("kernel.ostype"), std::optional<std::string>("Linux"));
  EXPECT_FALSE(VULAppEnvironmentUtil::getSysctlEntry("kernel.no_such_parameter"));
  // Names are not paths: one climbing out with .. is refused, as are unknown and empty names.
  EXPECT_FALSE(VULAppEnvironmentUtil::getSysctlEntry("../../etc/hostname"));
  EXPECT_FALSE(VULAppEnvironmentUtil::getSysctlEntry(""));
  EXPECT_FALSE(VULAppEnvironmentUtil::deviceModel().empty());
}

TEST(VULAppEnvironmentUtil, ConcurrentReadsOfDifferentParametersEachGetTheirOwnValue) {
  // Each call returns its own value: nothing is shared between callers on different threads.
  std::vector<std::thread> threads;
  // Atomic because every thread may increment it.
  std::atomic<int> wrong{0};
  // Eight threads of 200 reads each: odd ones expect Linux, even ones a value of digits only, and
  // any missing or mismatched value counts as wrong.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const char* name = t % 2 ? "kernel.ostype" : "kernel.pid_max";
      for (int i = 0; i < 200; ++i) {
        const auto value = VULAppEnvironmentUtil::getSysctlEntry(name);
        const bool ok = value && (t % 2 ? *value == "Linux" : value->find_first_not_of("0123456789") == std::string::npos);
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// --- Keychain storage --------------------------------------------------------------------------

class TextObject : public VULArchivable {
 public:
  // archivable false makes archive() fail, for the test of an object that cannot be stored.
  explicit TextObject(std::string text, bool archivable = true) : text_(std::move(text)), archivable_(archivable) {}
  Result<Bytes> archive() const override {
    // The reason text is what the set helper reports back, matched by the test that stores a
    // non-archivable object.
    if (!archivable_) return QNDError::withFailureReason("test.archive", 4864, "cannot be archived");
    return bytesOf(text_);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool archivable_;
};

// Decoder handed to getObjectForKey: turns stored bytes back into a TextObject.
Result<VULKeychainStorage::Object> unarchiveText(const Bytes& bytes) {
  return VULKeychainStorage::Object(std::make_shared<TextObject>(textOf(bytes)));
}

struct GetOutcome {
  std::string text;  // "nil" when no object
  std::string error;
};

GetOutcome get(VULKeychainStorage& storage, const std::string& key) {
  Waiter<GetOutcome> outcome;
  storage.getObjectForKey(key, unarchiveText, std::nullopt, [&](VULKeychainStorage::Object object, auto error) {
    auto text = std::dynamic_pointer_cast<const TextObject>(object);
    // A null object, or one of another type, reads as nil.
    outcome.set({text ? text->text() : "nil", error ? error->localizedFailureReason() : ""});
  });
  // With no completion within the Waiter's default wait, both fields read timeout.
  return outcome.wait().value_or(GetOutcome{"timeout", "timeout"});
}

// Gives ok, the completion's failure reason, or timeout.
std::string set(VULKeychainStorage& storage, const std::string& key, std::shared_ptr<TextObject> object) {
  Waiter<std::string> outcome;
  storage.setObject(std::move(object), key, std::nullopt,
                    [&](VULKeychainStorage::Object, auto error) { outcome.set(error ? error->localizedFailureReason() : "ok"); });
  return outcome.wait().value_or("timeout");
}

// A secret store whose adds wait until the test lets them through.
class GatedSecretStore : public platform::SecretStore {
 public:
  // Marks the add as entered, then blocks until open(); the other operations go straight to inner.
  platform::SecretStatus add(const platform::SecretQuery& query, const Bytes& value) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    open_.notify_all();
    // The predicate also covers open() having been called before the add arrives.
    open_.wait(lock, [&] { return is_open_; });
    return inner.add(query, value);
  }
  void waitUntilAddEntered() {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [&] { return entered_; });
  }
  platform::SecretStatus replace(const platform::SecretQuery& query, const Bytes& value) override {
    return inner.replace(query, value);
  }
  platform::SecretStatus copy(const platform::SecretQuery& query, Bytes& value) override { return inner.copy(query, value); }
  platform::SecretStatus remove(const platform::SecretQuery& query) override { return inner.remove(query); }
  void open() {
    std::lock_guard lock(mutex_);
    is_open_ = true;
    open_.notify_all();
  }
  // Public so tests can read its call counts and items.
  FakeSecretStore inner;

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool is_open_ = false;
  bool entered_ = false;
};

TEST(VULKeychainStorage, AGetAfterASetAnswersFromTheCacheWhileTheWriteIsPending) {
  TestHost host;
  static auto* secrets = new GatedSecretStore;  // outlives the storage's queues
  // Uses the gated store instead of the host's, so the write stays pending until the test opens
  // the gate.
  VULKeychainStorage storage("test.service", VULKeychainStorage::kDefaultCacheLimit, secrets);
  Waiter<std::string> written;
  storage.setObject(std::make_shared<TextObject>("value"), "key", std::nullopt,
                    [&](auto, auto error) { written.set(error ? "error" : "ok"); });
  // Waits until the add is blocked, so the get below runs while the write is still pending.
  secrets->waitUntilAddEntered();
  const GetOutcome early = get(storage, "key");  // the add is still held at the gate
  EXPECT_EQ(early.text, "value");
  EXPECT_EQ(secrets->inner.callCount(FakeSecretStore::Operation::copy), 1u);  // only the set's own lookup
  secrets->open();
  EXPECT_EQ(written.wait(), std::optional<std::string>("ok"));
  // Once opened, the value reaches the store under the service and key.
  EXPECT_EQ(secrets->inner.item({"test.service", "key", true}), std::optional<Bytes>(bytesOf("value")));
}

TEST(VULKeychainStorage, ReadsFromTheKeychainAfterTheCacheIsReset) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  ASSERT_EQ(set(storage, "key", std::make_shared<TextObject>("stored")), "ok");
  storage.resetInMemoryCache();
  // Copy count taken after the reset, so exactly one more copy shows the get went to the store.
  const auto calls = host.secrets().callCount(FakeSecretStore::Operation::copy);
  EXPECT_EQ(get(storage, "key").text, "stored");
  EXPECT_EQ(host.secrets().callCount(FakeSecretStore::Operation::copy), calls + 1);
}

TEST(VULKeychainStorage, RemovingAKeyNeverStoredSucceeds) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  Waiter<bool> removed;
  // A missing item completes without an error.
  storage.removeObjectForKey("never", std::nullopt, [&](auto error) { removed.set(!error); });
  EXPECT_EQ(removed.wait(), std::optional<bool>(true));
}

TEST(VULKeychainStorage, AnObjectThatCannotBeArchivedIsReportedAndNotCached) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  EXPECT_EQ(set(storage, "key", std::make_shared<TextObject>("x", false)), "cannot be archived");
  // nil afterwards shows the failed object was not kept in the cache.
  EXPECT_EQ(get(storage, "key").text, "nil");
}

TEST(VULKeychainStorage, AFailedKeychainWriteLeavesNothingInTheCache) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  // Makes the store's add answer kSecretMissingEntitlement; the reason then carries the call name
  // and status.
  host.secrets().forceStatus(FakeSecretStore::Operation::add, true, platform::kSecretMissingEntitlement, 1);
  EXPECT_EQ(set(storage, "key", std::make_shared<TextObject>("refused")), "SecItemAdd (-34018)");
  EXPECT_EQ(get(storage, "key").text, "nil");
}

TEST(VULKeychainStorage, AFailedUpdateKeepsTheOldValueInTheKeychainAndTheCache) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  ASSERT_EQ(set(storage, "key", std::make_shared<TextObject>("old")), "ok");
  // The second set finds the item present and goes through replace, which is the call forced to
  // fail here.
  host.secrets().forceStatus(FakeSecretStore::Operation::replace, true, platform::kSecretIoError, 1);
  EXPECT_EQ(set(storage, "key", std::make_shared<TextObject>("new")), "SecItemUpdate (-36)");
  EXPECT_EQ(get(storage, "key").text, "old");
  // Resetting the cache shows the store itself still holds the old value, not only the cache.
  storage.resetInMemoryCache();
  EXPECT_EQ(get(storage, "key").text, "old");
}

TEST(VULKeychainStorage, ReadErrorsAndArgumentErrorsReachTheCompletion) {
  TestHost host;
  VULKeychainStorage storage("test.service");
  host.secrets().forceStatus(FakeSecretStore::Operation::copy, true, platform::kSecretIoError, 1);
  EXPECT_EQ(get(storage, "key").error, "SecItemCopyMatching (-36)");
  // An empty key and a null object each reach the completion with their own reason.
  EXPECT_EQ(get(storage, "").error, "Key must be a non-nil string.");
  EXPECT_EQ(set(storage, "key", nullptr), "Object must not be nil.");
}

TEST(VULKeychainUtils, RemoveTreatsAMissingItemAsSuccessAndReportsOtherFailures) {
  TestHost host;
  VULKeychainQuery query{"test.service", "account", std::nullopt, true};
  QNDError error;
  // Nothing was stored, so this removes a missing item and still succeeds.
  EXPECT_TRUE(VULKeychainUtils::removeItemWithQuery(query, &error));
  host.secrets().forceStatus(FakeSecretStore::Operation::remove, true, platform::kSecretIoError, 1);
  EXPECT_FALSE(VULKeychainUtils::removeItemWithQuery(query, &error));
  EXPECT_EQ(error.domain, "com.vul.keychain.ErrorDomain");
  EXPECT_EQ(error.localizedFailureReason(), "SecItemDelete (-36)");
}

TEST(VULKeychainUtils, AccessGroupsKeepItemsApart) {
  TestHost host;
  QNDError error;
  // Same service and account, differing only in access group, make two separate items.
  ASSERT_TRUE(VULKeychainUtils::setItem(bytesOf("a"), {"svc", "acct", "group.one", true}, &error));
  ASSERT_TRUE(VULKeychainUtils::setItem(bytesOf("b"), {"svc", "acct", std::nullopt, true}, &error));
  EXPECT_EQ(VULKeychainUtils::getItemWithQuery({"svc", "acct", "group.one", true}, &error), bytesOf("a"));
  EXPECT_EQ(VULKeychainUtils::getItemWithQuery({"svc", "acct", std::nullopt, true}, &error), bytesOf("b"));
}

// --- User defaults -------------------------------------------------------------------------------

struct TypedRow {
  const char* name;
  DefaultsValue stored;
  long integer;
  double number;
  bool flag;
  std::optional<std::string> text;
};

// Each row stores one value and lists what every typed read gives: 3.5 as text reads as 3, yes is
// true with no number, 1e300 clamps to the largest long, true reads as 1 and as the text 1, and
// data gives nothing.
const TypedRow kTypedRows[] = {
    {"a string of digits reads as its number", DefaultsValue(std::string("42")), 42, 42, true, "42"},
    {"a string with a fraction", DefaultsValue(std::string("3.5")), 3, 3.5, true, "3.5"},
    {"a string saying yes", DefaultsValue(std::string("yes")), 0, 0, true, "yes"},
    {"a string of words", DefaultsValue(std::string("none")), 0, 0, false, "none"},
    {"an integer", DefaultsValue(std::int64_t{7}), 7, 7, true, "7"},
    {"a double is cut to an integer", DefaultsValue(2.9), 2, 2.9, true, "2.9"},
    {"a huge double saturates instead of overflowing", DefaultsValue(1e300), std::numeric_limits<long>::max(), 1e300,
     true, "1e+300"},
    {"a boolean", DefaultsValue(true), 1, 1, true, "1"},
    {"data reads as nothing", DefaultsValue(bytesOf("abc")), 0, 0, false, std::nullopt},
};

class TypedReads : public ::testing::TestWithParam<TypedRow> {};

TEST_P(TypedReads, FollowTheStoredKind) {
  // A fresh host per row, so each value lands in empty fake defaults.
  TestHost host;
  VULUserDefaults defaults;
  defaults.setObject("key", GetParam().stored);
  EXPECT_EQ(defaults.integerForKey("key"), GetParam().integer) << GetParam().name;
  EXPECT_DOUBLE_EQ(defaults.doubleForKey("key"), GetParam().number) << GetParam().name;
  EXPECT_EQ(defaults.boolForKey("key"), GetParam().flag) << GetParam().name;
  EXPECT_EQ(defaults.stringForKey("key"), GetParam().text) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, TypedReads, ::testing::ValuesIn(kTypedRows),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(VULUserDefaults, AnUnstorableValueLeavesTheStoredOneAndIsLogged) {
  TestHost host;
  VULUserDefaults defaults;
  defaults.setObject("key", DefaultsValue(std::string("kept")));
  // A string the test marks as not text, a NaN and an array holding infinity are each refused, so
  // kept stays.
  defaults.setObject("key", DefaultsValue(std::string("\xff\xfe not text")));
  defaults.setObject("key", DefaultsValue(std::nan("")));
  defaults.setObject("key", DefaultsValue(platform::DefaultsArray{DefaultsValue(INFINITY)}));
  EXPECT_EQ(defaults.stringForKey("key"), std::optional<std::string>("kept"));
  EXPECT_TRUE(host.log().contains("[VelloranUtilities/UserDefaults][I-VUL000003] Cannot set invalid object to user defaults."));
}

TEST(VULUserDefaults, EmptyKeysAreRefusedWithWarnings) {
  TestHost host;
  VULUserDefaults defaults;
  defaults.setObject("", DefaultsValue(true));
  EXPECT_FALSE(defaults.objectForKey(""));
  EXPECT_TRUE(host.log().contains("[VelloranUtilities/UserDefaults][I-VUL000002] Cannot set object for invalid user default key."));
  // Reading the empty key logs its own warning, in a different format from the set's.
  EXPECT_TRUE(host.log().contains("<VelloranUtilities>[I-VUL000001] Cannot get object for invalid user default key."));
  // The refused set wrote nothing to the fake defaults.
  EXPECT_TRUE(host.defaults().values().empty());
}

TEST(VULUserDefaults, SuitesKeepTheirKeysApart) {
  TestHost host;
  VULUserDefaults standard;
  VULUserDefaults suite(std::string("com.quenda.QNDInstallations"));
  // Three stores: standard and two named suites, all writing to the same key.
  VULUserDefaults other(std::string("group.other"));
  standard.setBool(true, "key");
  suite.setInteger(2, "key");
  EXPECT_EQ(other.objectForKey("key"), std::nullopt);
  EXPECT_EQ(suite.integerForKey("key"), 2);
  EXPECT_TRUE(standard.boolForKey("key"));
  // Removing from the suite leaves the standard store's value in place.
  suite.removeObjectForKey("key");
  EXPECT_FALSE(suite.objectForKey("key"));
  EXPECT_TRUE(standard.boolForKey("key"));
  EXPECT_TRUE(VULUserDefaults(std::string()).boolForKey("key"));  // an empty suite name is the standard defaults
}

}  // namespace
}  // namespace kv::quenda
