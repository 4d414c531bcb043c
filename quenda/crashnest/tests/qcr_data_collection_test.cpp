// The collection switch, the crash reporter's own defaults store and the install identifier.

#include <fstream>

#include <gtest/gtest.h>

#include "platform/defaults_file.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_user_defaults.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::DefaultsValue;

// Setters change only the in-memory values until synchronize writes the plist. A synchronize with
// no change since the last write does not recreate the removed file. Setting nullopt deletes the
// key.
TEST(QCRUserDefaultsTest, ValuesBecomeDurableOnlyThroughSynchronize) {
  testing::TempDir dir;
  {
    QCRUserDefaults defaults(dir.path() / "com.crashnest");
    EXPECT_EQ(defaults.fileURL(), dir.path() / "com.crashnest" / "QCRUserDefaults.plist");
    defaults.setInteger(2, "number");
    defaults.setObject("text", DefaultsValue(std::string("x")));
    EXPECT_EQ(defaults.integerForKey("number"), 2);
    // A key holding text reads as 0 through integerForKey.
    EXPECT_EQ(defaults.integerForKey("text"), 0);
    EXPECT_FALSE(fs::exists(defaults.fileURL()));
    defaults.synchronize();
    ASSERT_TRUE(fs::exists(defaults.fileURL()));
    // Nothing changed since: the file is not written again.
    fs::remove(defaults.fileURL());
    defaults.synchronize();
    EXPECT_FALSE(fs::exists(defaults.fileURL()));
    // Removing a key counts as a change, so the following synchronize writes the file again.
    defaults.setObject("text", std::nullopt);
    defaults.synchronize();
  }
  // A second store on the same directory sees only what reached disk: the number 2 and no text
  // entry.
  QCRUserDefaults reopened(dir.path() / "com.crashnest");
  EXPECT_EQ(reopened.integerForKey("number"), 2);
  EXPECT_FALSE(reopened.objectForKey("text"));
}

TEST(QCRUserDefaultsTest, ADirectoryInPlaceOfTheFileIsRemovedAndAnUnreadableFileReadsEmpty) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "QCRUserDefaults.plist" / "inner");
  QCRUserDefaults replaced(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "QCRUserDefaults.plist"));
  std::ofstream(dir.path() / "QCRUserDefaults.plist") << "not a dictionary";
  QCRUserDefaults garbled(dir.path());
  EXPECT_FALSE(garbled.objectForKey("anything"));
  garbled.setInteger(1, "k");
  garbled.synchronize();
  EXPECT_EQ(QCRUserDefaults(dir.path()).integerForKey("k"), 1);
}

TEST(QCRUserDefaultsTest, TheProcessWideStoreLivesUnderApplicationSupportAndTheBundle) {
  testing::TestHost host;
  QNDHostInfo info = host.info();
  info.main_bundle.bundle_identifier = "dev.kestrelvane/host";
  host.install(info);
  // The bundle identifier "dev.kestrelvane/host" becomes the single path component
  // "dev.kestrelvane_host", with the slash turned into an underscore.
  EXPECT_EQ(QCRUserDefaults::defaultDirectory(), host.applicationSupport() / "dev.kestrelvane_host" / "com.crashnest");
}

// Stored choice, then the Info key (text, number or Boolean), then the app-wide switch.
TEST(QCRDataCollectionArbiterTest, PrecedenceOfStoredChoiceInfoKeyAndAppSwitch) {
  // A sticky value of 0 means nothing is stored. The values 1 and 2 are written under
  // kQCRDataCollectionKey before the arbiter is built.
  struct Case {
    long sticky;
    json info;
    bool app_switch;
    bool expected;
  };
  // Each row traces one branch. With the switch off, "yes" still gives true, so a readable Info
  // key overrides the app switch. A leading space in " 0" still reads as false. An array value
  // with the switch off gives false. A stored 1 beats an Info 0, and a stored 2 beats an Info 1.
  const Case cases[] = {
      {0, json::object(), true, true},
      {0, json::object(), false, false},
      {0, {{"QuendaCrashnestCollectionEnabled", false}}, true, false},
      {0, {{"QuendaCrashnestCollectionEnabled", "NO"}}, true, false},
      {0, {{"QuendaCrashnestCollectionEnabled", "yes"}}, false, true},
      {0, {{"QuendaCrashnestCollectionEnabled", "true"}}, false, true},
      {0, {{"QuendaCrashnestCollectionEnabled", " 0"}}, true, false},
      {0, {{"QuendaCrashnestCollectionEnabled", 0}}, true, false},
      {0, {{"QuendaCrashnestCollectionEnabled", 1}}, false, true},
      {0, {{"QuendaCrashnestCollectionEnabled", json::array()}}, false, false},
      {1, {{"QuendaCrashnestCollectionEnabled", 0}}, false, true},
      {2, {{"QuendaCrashnestCollectionEnabled", 1}}, true, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so a stored choice never leaks into the next row.
    testing::TempDir dir;
    QCRUserDefaults defaults(dir.path());
    if (c.sticky != 0) defaults.setInteger(c.sticky, kQCRDataCollectionKey);
    QCRDataCollectionArbiter arbiter([&] { return c.app_switch; }, c.info, defaults);
    EXPECT_EQ(arbiter.isCrashnestCollectionEnabled(), c.expected)
        << "sticky " << c.sticky << " info " << c.info.dump() << " switch " << c.app_switch;
    // The wait promise is already fulfilled exactly when collection is enabled, and still pending
    // otherwise.
    EXPECT_EQ(arbiter.waitForCrashnestCollectionEnabled().isFulfilled(), c.expected);
  }
}

TEST(QCRDataCollectionArbiterTest, EnableDisableEnableSwapsTheGateAndPersistsTheChoice) {
  testing::TempDir dir;
  QCRUserDefaults defaults(dir.path());
  // The app switch is on, but the Info string "false" turns collection off.
  QCRDataCollectionArbiter arbiter([] { return true; }, {{"QuendaCrashnestCollectionEnabled", "false"}}, defaults);
  EXPECT_FALSE(arbiter.isCrashnestCollectionEnabled());
  const Promise<Empty> first = arbiter.waitForCrashnestCollectionEnabled();
  EXPECT_TRUE(first.isPending());

  arbiter.setCrashnestCollectionEnabled(true);
  EXPECT_TRUE(first.isFulfilled());
  EXPECT_TRUE(arbiter.isCrashnestCollectionEnabled());
  EXPECT_EQ(arbiter.stickySetting(), 1);

  arbiter.setCrashnestCollectionEnabled(false);
  // After disabling, a new wait returns a fresh pending promise while the earlier one stays
  // fulfilled. The gate is swapped, not reset.
  const Promise<Empty> second = arbiter.waitForCrashnestCollectionEnabled();
  EXPECT_TRUE(second.isPending());
  EXPECT_TRUE(first.isFulfilled());
  EXPECT_EQ(arbiter.stickySetting(), 2);
  // Disabling a second time keeps the current gate pending rather than swapping it again.
  arbiter.setCrashnestCollectionEnabled(false);
  EXPECT_TRUE(arbiter.waitForCrashnestCollectionEnabled().isPending());

  arbiter.setCrashnestCollectionEnabled(true);
  EXPECT_TRUE(second.isFulfilled());
  // A later launch keeps the choice whatever the Info dictionary says.
  QCRUserDefaults later(dir.path());
  // `later` is a separate store that reads the same directory. The test therefore requires the
  // setter to have written choice 1 to disk, and that choice wins over a false switch and an Info
  // 0.
  EXPECT_TRUE(QCRDataCollectionArbiter([] { return false; }, {{"QuendaCrashnestCollectionEnabled", 0}}, later)
                  .isCrashnestCollectionEnabled());
}

TEST(QCRDataCollectionArbiterTest, TheLegacyKeyCountsByItsPresence) {
  testing::TempDir dir;
  QCRUserDefaults defaults(dir.path());
  // The legacy key counts even when its value is false. A null app-switch callback is accepted
  // here.
  EXPECT_TRUE(QCRDataCollectionArbiter(nullptr, {{"quenda_crashnest_collection_enabled", false}}, defaults)
                  .isLegacyDataCollectionKeyInPlist());
  EXPECT_FALSE(QCRDataCollectionArbiter(nullptr, json::object(), defaults).isLegacyDataCollectionKeyInPlist());
  // A null token is invalid, and the validToken factory yields a valid one.
  EXPECT_FALSE(QCRTokenIsValid(nullptr));
  EXPECT_TRUE(QCRTokenIsValid(QCRDataCollectionToken::validToken()));
}

// Answers at once, or never when silent.
class FakeInstallations : public InstallationsProtocol {
 public:
  // Each request is counted. When silent is set, the completion is never called, which exercises
  // the timeout path.
  void installationID(IDCompletion completion) override {
    ++id_requests;
    if (!silent) completion(id, error);
  }
  void authToken(TokenCompletion completion) override {
    if (!silent) completion(token, std::nullopt);
  }
  std::optional<std::string> id = "fid-1";
  std::optional<std::string> token = "token-1";
  // This error is passed along with the id, letting a test make the service fail.
  std::optional<QNDError> error;
  bool silent = false;
  int id_requests = 0;
};

class InstallIdentifier : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // This relies on member order: dir_ is declared first, so its path exists when defaults_ is
  // initialized.
  QCRUserDefaults defaults_{dir_.path()};
  std::shared_ptr<FakeInstallations> installations_ = std::make_shared<FakeInstallations>();

  std::string storedHash() {
    const auto value = defaults_.objectForKey(kQCRInstallIIDHashKey);
    // Returns "" when no hash is stored. std::get throws bad_variant_access if the stored value is
    // not a string.
    return value ? std::get<std::string>(*value) : "";
  }
};

TEST_F(InstallIdentifier, FirstRunRecordsTheIdentifierAChangeRotatesNoChangeWritesNothing) {
  QCRInstallIdentifierModel model(installations_, defaults_);
  const std::string first = model.installID();
  // The install ID is 36 characters long. A fresh store reading the same directory sees it at
  // once, so it is already on disk.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(QCRUserDefaults(dir_.path()).objectForKey(kQCRInstallUUIDKey), DefaultsValue(first));

  std::string seen_id, seen_token;
  auto block = [&](const std::string& id, const std::string& token) {
    seen_id = id;
    seen_token = token;
  };
  // The first answer ("fid-1") only records its hash. That is not a rotation, so the call returns
  // false and the install ID stays the same.
  EXPECT_FALSE(model.regenerateInstallIDIfNeededWithBlock(block));
  EXPECT_EQ(seen_id, "fid-1");
  EXPECT_EQ(seen_token, "token-1");
  EXPECT_EQ(model.installID(), first);
  // The stored hash covers the 5 bytes of "fid-1". It has 64 characters, two hex digits for each
  // of 32 bytes.
  EXPECT_EQ(storedHash(), QCR256HashBytes("fid-1", 5));
  EXPECT_EQ(storedHash().size(), 64u);

  // The same identifier: nothing written.
  fs::remove(defaults_.fileURL());
  // The identifier is unchanged, so the file deleted just before is not recreated.
  EXPECT_FALSE(model.regenerateInstallIDIfNeededWithBlock(block));
  EXPECT_FALSE(fs::exists(defaults_.fileURL()));

  installations_->id = "fid-2";
  // A different identifier rotates the install ID. The new UUID and the hash of "fid-2" are both
  // written to disk.
  EXPECT_TRUE(model.regenerateInstallIDIfNeededWithBlock(block));
  EXPECT_NE(model.installID(), first);
  EXPECT_EQ(seen_id, "fid-2");
  EXPECT_EQ(storedHash(), QCR256HashBytes("fid-2", 5));
  EXPECT_EQ(QCRUserDefaults(dir_.path()).objectForKey(kQCRInstallUUIDKey), DefaultsValue(model.installID()));
  // A later model keeps the rotated identifier.
  EXPECT_EQ(QCRInstallIdentifierModel(installations_, defaults_).installID(), model.installID());
}

TEST_F(InstallIdentifier, ErrorsAndEmptyIdentifiersChangeNothingAndTheLegacyValueGoes) {
  defaults_.setObject(kQCRInstallLegacyADIDKey, DefaultsValue(std::string("old")));
  QCRInstallIdentifierModel model(installations_, defaults_);
  const std::string first = model.installID();
  EXPECT_FALSE(model.rotateCrashnestInstallUUIDWithIID(std::nullopt, QNDError("d", 1)));
  EXPECT_FALSE(defaults_.objectForKey(kQCRInstallLegacyADIDKey));
  // An empty identifier, or neither identifier nor error, is also refused: no hash is stored and
  // the install ID is unchanged.
  EXPECT_FALSE(model.rotateCrashnestInstallUUIDWithIID(std::string(), std::nullopt));
  EXPECT_FALSE(model.rotateCrashnestInstallUUIDWithIID(std::nullopt, std::nullopt));
  EXPECT_EQ(storedHash(), "");
  EXPECT_EQ(model.installID(), first);
}

TEST_F(InstallIdentifier, ASilentServiceTimesOutAfterTenSecondsWithEmptyAnswers) {
  installations_->silent = true;
  double asked_seconds = 0;
  // The injected wait receives the lock, the condition variable, the timeout in seconds and a
  // completion predicate. This one records the seconds and returns the predicate's current value.
  // That value is false because the silent fake never answers, which simulates a timeout.
  QCRInstallIdentifierModel model(installations_, defaults_,
                                  [&](std::unique_lock<std::mutex>&, std::condition_variable&, double seconds,
                                      const std::function<bool()>& done) {
                                    asked_seconds = seconds;
                                    return done();
                                  });
  std::optional<std::pair<std::string, std::string>> seen;
  EXPECT_FALSE(model.regenerateInstallIDIfNeededWithBlock(
      [&](const std::string& id, const std::string& token) { seen.emplace(id, token); }));
  EXPECT_EQ(asked_seconds, 10);
  // On timeout the block is still called, with an empty id and an empty token, and no hash is
  // stored.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "");
  EXPECT_EQ(seen->second, "");
  EXPECT_EQ(storedHash(), "");
}

}  // namespace
}  // namespace kv::quenda
