#include "quenda/core/qnd_app.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/core/plist_reader.h"
#include "quenda/core/qnd_bundle_util.h"
#include "quenda/core/qnd_installations.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_notification_center.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::TestHost;

constexpr const char* kValidAppID = "1:123456789012:ios:0a1b2c3d4e5f6a7b";
constexpr const char* kValidAPIKey = "AIzaTestKey-0123456789_abcdefghijklmnop";

std::filesystem::path fixture(const char* name) { return std::filesystem::path(KV_QUENDA_TEST_FIXTURES) / name; }

void installOptionsFile(TestHost& host) {
  std::filesystem::copy_file(fixture("QuendaService-Info.plist"), host.resources() / "QuendaService-Info.plist");
}

QNDOptions validOptions(const std::string& app_id = kValidAppID) {
  QNDOptions options(app_id, "123456789012");
  options.setAPIKey(kValidAPIKey);
  options.setProjectID("kestrelvane-test");
  return options;
}

// Records the notifications of one name while it lives.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const std::string& name)
      : token_(QNDNotificationCenter::defaultCenter().addObserver(name, [this](const QNDNotification& n) {
          std::lock_guard lock(mutex_);
          seen_.push_back(n);
        })) {}
  ~NotificationRecorder() { QNDNotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<QNDNotification> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<QNDNotification> seen_;
  int token_;
};

// --- Configuring from the options file -----------------------------------------------------------

TEST(QNDApp, ConfiguresTheDefaultAppFromTheOptionsFile) {
  TestHost host;
  installOptionsFile(host);
  NotificationRecorder ready(kQNDAppReadyToConfigureSDKNotification);
  ASSERT_EQ(QNDApp::configure(), std::nullopt);

  auto app = QNDApp::defaultApp();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(app->name(), "__QNDAPP_DEFAULT");
  QNDOptions options = app->options();
  EXPECT_TRUE(options.usingOptionsFromDefaultPlist());
  EXPECT_TRUE(options.editingLocked());
  EXPECT_EQ(options.velloranAppID(), std::optional<std::string>(kValidAppID));
  EXPECT_EQ(options.APIKey(), std::optional<std::string>(kValidAPIKey));
  EXPECT_EQ(options.projectID(), std::optional<std::string>("kestrelvane-test"));
  EXPECT_EQ(options.VCMSenderID(), std::optional<std::string>("123456789012"));
  EXPECT_EQ(options.bundleID(), std::optional<std::string>("dev.kestrelvane.host"));
  EXPECT_EQ(options.storageBucket(), std::optional<std::string>("kestrelvane-test.appspot.com"));
  EXPECT_THROW(options.setAPIKey("A"), QNDException) << "copies keep the lock";

  const auto seen = ready.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_info,
            (nlohmann::json{{"QNDAppNameKey", "__QNDAPP_DEFAULT"}, {"QNDAppIsDefaultAppKey", true},
                            {"QNDVelloranAppIDKey", kValidAppID}}));
  // The installations component is eager: it exists as soon as configuring ends.
  EXPECT_TRUE(QNDInstallations::installations());
  EXPECT_FALSE(host.log().contains("I-COR000008"));  // the bundle identifier matches
}

TEST(QNDApp, WithoutTheOptionsFileConfigureFailsAndLeavesTheStackOff) {
  TestHost host;
  const auto error = QNDApp::configure();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.quenda.core");
  EXPECT_EQ(error->code, kQNDCoreErrorMissingOptionsFile);
  EXPECT_NE(error->localizedFailureReason().find("could not find a valid QuendaService-Info.plist"), std::string::npos);
  EXPECT_FALSE(QNDApp::isDefaultAppConfigured());
  EXPECT_TRUE(host.log().contains("[QuendaCore][I-COR000012] Could not locate configuration file: 'QuendaService-Info.plist'."));
}

TEST(QNDApp, AnOptionsFileThatIsNoDictionaryIsRefused) {
  TestHost host;
  std::ofstream(host.resources() / "QuendaService-Info.plist")
      << R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)";
  EXPECT_TRUE(QNDApp::configure());
  EXPECT_TRUE(host.log().contains("[I-COR000011] The configuration file is not a dictionary"));
  EXPECT_FALSE(QNDOptions::fromContentsOfFile(host.resources() / "missing.plist"));
  EXPECT_TRUE(host.log().contains("[I-COR000014]"));
}

TEST(QNDApp, ASecondConfigureIsRefusedAndLeavesTheFirstAppUntouched) {
  TestHost host;
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  auto first = QNDApp::defaultApp();
  QNDOptions other = validOptions("1:999:ios:ff");
  const auto error = QNDApp::configureWithOptions(other);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedFailureReason(), "Default app has already been configured.");
  EXPECT_EQ(QNDApp::defaultApp(), first);
  EXPECT_EQ(first->options().velloranAppID(), std::optional<std::string>(kValidAppID));
}

struct NameRow {
  const char* name;
  const char* error;  // empty: accepted
};

class AppNames : public ::testing::TestWithParam<NameRow> {};

TEST_P(AppNames, AreLettersDigitsHyphensAndUnderscores) {
  TestHost host;
  const auto error = QNDApp::configureWithName(GetParam().name, validOptions());
  if (!*GetParam().error) {
    EXPECT_EQ(error, std::nullopt);
    EXPECT_TRUE(QNDApp::appNamed(GetParam().name));
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedFailureReason(), GetParam().error);
    EXPECT_FALSE(QNDApp::allApps());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppNames,
    ::testing::Values(NameRow{"my app", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
                      NameRow{"../other", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
                      NameRow{"", "Name cannot be empty."}, NameRow{"Reporting-2_b", ""}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

struct AppIDRow {
  const char* app_id;
  bool accepted;
  const char* log;
};

class AppIDs : public ::testing::TestWithParam<AppIDRow> {};

TEST_P(AppIDs, DecideWhetherConfiguringSucceeds) {
  TestHost host;
  QNDSetLoggerLevel(6);  // the unknown-version line is an info line
  const auto error = QNDApp::configureWithOptions(validOptions(GetParam().app_id));
  EXPECT_EQ(!error, GetParam().accepted) << GetParam().app_id;
  EXPECT_EQ(QNDApp::isDefaultAppConfigured(), GetParam().accepted);
  if (error) {
    EXPECT_EQ(error->code, kQNDCoreErrorInvalidAppID);
    EXPECT_EQ(error->localizedFailureReason(),
              "Configuration fails. It may be caused by an invalid VELLORAN_APP_ID in QuendaService-Info.plist or set "
              "in the customized options.");
  }
  if (*GetParam().log) {
    EXPECT_TRUE(host.log().contains(GetParam().log)) << host.log().allText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppIDs,
    ::testing::Values(AppIDRow{"1:123456789012:ios:0a1b2c3d", true, ""},
                      AppIDRow{"2:123456789012:ios:0a1b2c3d", true, "[I-COR000010] Unknown VELLORAN_APP_ID version: 2"},
                      AppIDRow{"1:123456789012:android:0a1b2c3d", false, "[I-COR000009]"},
                      AppIDRow{"abc:123:ios:0a1b", false, "[I-COR000009]"},
                      AppIDRow{"1:123:ios:xyz", false, "[I-COR000009]"}, AppIDRow{"1:123:ios", false, ""},
                      AppIDRow{"1:123:ios:ab:cd", false, ""}, AppIDRow{"", false, ""},
                      // Unknown versions still name files and keychain services: nothing that leaves a directory.
                      AppIDRow{"2:/../../etc", false, ""}, AppIDRow{"3:a..b", false, ""}),
    [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(QNDApp, AMalformedAPIKeyFailsConfigureAndLeavesTheStackOff) {
  TestHost host;
  QNDOptions options = validOptions();
  options.setAPIKey("BIzaTestKey-0123456789_abcdefghijklmnop");
  const auto error = QNDApp::configureWithOptions(options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kQNDCoreErrorInvalidLibraryOptions);
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, "com.quenda.installations");
  EXPECT_NE(error->localizedFailureReason().find("doesn't match the expected format: API Key must start with `A`."),
            std::string::npos);
  EXPECT_FALSE(QNDApp::isDefaultAppConfigured());
  EXPECT_THROW(QNDInstallations::installations(), QNDException);
}

TEST(QNDApp, ABundleIdentifierMismatchIsLoggedAndConfiguringGoesOn) {
  TestHost host;
  QNDOptions options = validOptions();
  options.setBundleID("com.example.other");
  EXPECT_EQ(QNDApp::configureWithOptions(options), std::nullopt);
  EXPECT_TRUE(host.log().contains("[QuendaCore][I-COR000008] The project's Bundle ID is inconsistent"));
}

// --- Components ------------------------------------------------------------------------------------

std::atomic<int> eager_made{0}, default_eager_made{0}, lazy_made{0}, plain_made{0};

struct EagerThing {
  static constexpr const char* kQNDProtocolName = "TestEagerThing";
};
struct DefaultEagerThing {
  static constexpr const char* kQNDProtocolName = "TestDefaultEagerThing";
};
struct LazyThing {
  static constexpr const char* kQNDProtocolName = "TestLazyThing";
  int serial = 0;
};
struct UncachedThing {
  static constexpr const char* kQNDProtocolName = "TestUncachedThing";
  int serial = 0;
};
// Made from inside another component's creation block.
struct CompositeThing {
  static constexpr const char* kQNDProtocolName = "TestCompositeThing";
  std::shared_ptr<LazyThing> part;
};
struct ImpostorThing {
  int unrelated = 99;
};

QNDLibraryClass testLibrary() {
  QNDLibraryClass library;
  library.class_name = "TestLibrary";
  library.components_to_register = [] {
    return std::vector<QNDComponent>{
        QNDComponent::componentWithProtocol<EagerThing>(QNDInstantiationTiming::alwaysEager,
                                                        [](QNDComponentContainer&, bool& cacheable) {
                                                          ++eager_made;
                                                          cacheable = true;
                                                          return std::make_shared<EagerThing>();
                                                        }),
        QNDComponent::componentWithProtocol<DefaultEagerThing>(QNDInstantiationTiming::eagerInDefaultApp,
                                                               [](QNDComponentContainer&, bool& cacheable) {
                                                                 ++default_eager_made;
                                                                 cacheable = true;
                                                                 return std::make_shared<DefaultEagerThing>();
                                                               }),
        QNDComponent::componentWithProtocol<LazyThing>([](QNDComponentContainer&, bool& cacheable) {
          cacheable = true;
          auto thing = std::make_shared<LazyThing>();
          thing->serial = ++lazy_made;
          return thing;
        }),
        QNDComponent::componentWithProtocol<UncachedThing>([](QNDComponentContainer&, bool&) {
          auto thing = std::make_shared<UncachedThing>();
          thing->serial = ++plain_made;
          return thing;
        }),
        QNDComponent::componentWithProtocol<CompositeThing>([](QNDComponentContainer& container, bool&) {
          auto thing = std::make_shared<CompositeThing>();
          thing->part = container.instanceFor<LazyThing>();
          return thing;
        }),
        // Claims a protocol name under another type: lookups must never hand it out.
        QNDComponent::componentWithProtocolName<ImpostorThing>("TestImpostorName", QNDInstantiationTiming::lazy,
                                                               [](QNDComponentContainer&, bool&) {
                                                                 return std::make_shared<ImpostorThing>();
                                                               }),
    };
  };
  return library;
}

struct ImpostorVictim {
  static constexpr const char* kQNDProtocolName = "TestImpostorName";
  std::string secret = "expected type";
};

QNDLibraryClass duplicateLibrary() {
  QNDLibraryClass library;
  library.class_name = "TestDuplicateLibrary";
  library.components_to_register = [] {
    return std::vector<QNDComponent>{QNDComponent::componentWithProtocol<LazyThing>([](QNDComponentContainer&, bool&) {
      auto thing = std::make_shared<LazyThing>();
      thing->serial = -1;
      return thing;
    })};
  };
  return library;
}

class Components : public ::testing::Test {
 protected:
  void SetUp() override {
    QNDComponentContainer::removeAllRegistrantsForTesting();
    eager_made = default_eager_made = lazy_made = plain_made = 0;
    QNDApp::registerInternalLibrary(testLibrary(), "test-lib");
  }
  void TearDown() override { QNDComponentContainer::removeAllRegistrantsForTesting(); }
  TestHost host_;
};

TEST_F(Components, EagerOnesAreMadeWhileConfiguringAndCachedOnesKept) {
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  EXPECT_EQ(eager_made, 1);
  EXPECT_EQ(default_eager_made, 1);
  EXPECT_EQ(lazy_made, 0);
  auto& container = QNDApp::defaultApp()->container();
  EXPECT_TRUE(container.instanceFor<EagerThing>());
  EXPECT_EQ(eager_made, 1) << "cached";
  auto lazy = container.instanceFor<LazyThing>();
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy_made, 1);
  EXPECT_EQ(container.instanceFor<LazyThing>(), lazy);
}

TEST_F(Components, DefaultAppOnlyEagernessWaitsForTheFirstLookupInANamedApp) {
  ASSERT_EQ(QNDApp::configureWithName("secondary", validOptions()), std::nullopt);
  EXPECT_EQ(eager_made, 1);
  EXPECT_EQ(default_eager_made, 0);
  EXPECT_TRUE(QNDApp::appNamed("secondary")->container().instanceFor<DefaultEagerThing>());
  EXPECT_EQ(default_eager_made, 1);
}

TEST_F(Components, AnUncacheableComponentIsMadeAnewAtEachLookup) {
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  auto& container = QNDApp::defaultApp()->container();
  EXPECT_EQ(container.instanceFor<UncachedThing>()->serial, 1);
  EXPECT_EQ(container.instanceFor<UncachedThing>()->serial, 2);
}

TEST_F(Components, ACreationBlockMayLookUpAnotherComponentOfItsContainer) {
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  auto& container = QNDApp::defaultApp()->container();
  auto composite = container.instanceFor<CompositeThing>();
  ASSERT_TRUE(composite);
  ASSERT_TRUE(composite->part);
  EXPECT_EQ(composite->part, container.instanceFor<LazyThing>());
}

TEST_F(Components, AnInstanceOfTheWrongTypeIsNeverHandedOut) {
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  EXPECT_EQ(QNDApp::defaultApp()->container().instanceFor<ImpostorVictim>(), nullptr);
  EXPECT_TRUE(host_.log().contains("[QuendaCore][I-COR000030] An instance conforming to TestImpostorName was requested"));
}

TEST_F(Components, TheFirstRegistrantOfAProtocolKeepsIt) {
  QNDApp::registerInternalLibrary(duplicateLibrary(), "test-dup");
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  const int serial = QNDApp::defaultApp()->container().instanceFor<LazyThing>()->serial;
  // Registrants are enumerated in no promised order; one of the two wins, the other is logged.
  EXPECT_TRUE(serial == 1 || serial == -1);
  EXPECT_TRUE(host_.log().contains("[I-COR000029] Attempted to register protocol TestLazyThing, but it already has an implementation."));
}

TEST_F(Components, ALibraryWithoutComponentsIsAProgrammingError) {
  QNDLibraryClass library;
  library.class_name = "NotALibrary";
  EXPECT_THROW(QNDApp::registerInternalLibrary(library, "nothing"), std::invalid_argument);
}

// --- Data collection, deletion, activity -----------------------------------------------------------

TEST(QNDApp, DataCollectionReadsTheSettingOrDefaultsToOn) {
  TestHost host;
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  auto app = QNDApp::defaultApp();
  const std::string key = "/velloran/quenda/global_data_collection_enabled:__QNDAPP_DEFAULT";
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
  host.defaults().set(key, platform::DefaultsValue(std::string("NO")));
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled()) << "a string value is ignored";
  NotificationRecorder analytics("QNDAnalyticsConfigurationSetEnabledNotification");
  app->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  ASSERT_EQ(analytics.seen().size(), 1u);
  EXPECT_EQ(analytics.seen()[0].user_info, (nlohmann::json{{"QNDAnalyticsConfigurationSetEnabledNotification", false}}));
}

TEST(QNDApp, BecomingActiveLogsAHeartbeatOnlyWhileCollectionIsOn) {
  TestHost host;
  ASSERT_EQ(QNDApp::configureWithOptions(validOptions()), std::nullopt);
  auto app = QNDApp::defaultApp();
  app->setDataCollectionDefaultEnabled(false);
  QNDApp::applicationDidBecomeActive();
  EXPECT_EQ(app->heartbeatLogger()->heartbeatCodeForToday(), 0);
  app->setDataCollectionDefaultEnabled(true);
  QNDApp::applicationDidBecomeActive();
  EXPECT_EQ(app->heartbeatLogger()->heartbeatCodeForToday(), 2);
}

TEST(QNDApp, DeletingAnAppRemovesItOnce) {
  TestHost host;
  ASSERT_EQ(QNDApp::configureWithName("gone", validOptions()), std::nullopt);
  auto app = QNDApp::appNamed("gone");
  NotificationRecorder deleted(kQNDAppDeleteNotification);
  std::vector<bool> outcomes;
  app->deleteApp([&](bool ok) { outcomes.push_back(ok); });
  app->deleteApp([&](bool ok) { outcomes.push_back(ok); });
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
  EXPECT_EQ(deleted.seen().size(), 1u);
  EXPECT_FALSE(QNDApp::appNamed("gone"));
  EXPECT_TRUE(host.log().contains("[I-COR000007] App does not exist."));
}

TEST(QNDBundleUtil, FindsResourcesSchemesAndIdentifierParts) {
  TestHost host;
  auto info = host.info();
  info.main_bundle.info_dictionary["CFBundleURLTypes"] =
      nlohmann::json::parse(R"([{"CFBundleURLSchemes":["kestrelvane","kv"]},{"CFBundleURLName":"x"}])");
  QNDBundle sdk;
  sdk.bundle_identifier = "dev.kestrelvane.host.sdk";
  sdk.resources_directory = host.root() / "sdk";
  std::filesystem::create_directories(sdk.resources_directory);
  std::ofstream(sdk.resources_directory / "Extra.plist") << "x";
  info.sdk_bundle = sdk;
  host.install(info);
  EXPECT_EQ(QNDBundleUtil::relevantURLSchemes(), (std::vector<std::string>{"kestrelvane", "kv"}));
  EXPECT_EQ(QNDBundleUtil::optionsDictionaryPathWithResourceName("Extra", "plist", QNDBundleUtil::relevantBundles()),
            std::optional(sdk.resources_directory / "Extra.plist"));
  EXPECT_FALSE(QNDBundleUtil::optionsDictionaryPathWithResourceName("../sdk/Extra", "plist",
                                                                    QNDBundleUtil::relevantBundles()));
  EXPECT_TRUE(QNDBundleUtil::hasBundleIdentifierPrefix("dev.kestrelvane", QNDBundleUtil::relevantBundles()));
  EXPECT_EQ(QNDBundleUtil::bundleIdentifierByRemovingLastPartFrom("dev.kestrelvane.host.sdk"), "dev.kestrelvane.host");
}

TEST(QNDOptions, AnalyticsFlagsFollowTheInfoKeysThenTheOptions) {
  TestHost host;
  QNDOptions options = validOptions();
  EXPECT_FALSE(options.isAnalyticsCollectionExplicitlySet());
  options = QNDOptions(nlohmann::json{{"IS_MEASUREMENT_ENABLED", false}, {"QUENDA_ANALYTICS_COLLECTION_ENABLED", true}});
  EXPECT_TRUE(options.isAnalyticsCollectionExplicitlySet());
  EXPECT_TRUE(options.isAnalyticsCollectionEnabled());
  EXPECT_FALSE(options.isMeasurementEnabled());
  auto info = host.info();
  info.main_bundle.info_dictionary["QUENDA_ANALYTICS_COLLECTION_DEACTIVATED"] = true;
  host.install(info);
  EXPECT_FALSE(options.isAnalyticsCollectionEnabled());
  EXPECT_TRUE(options.isAnalyticsCollectionDeactivated());
}

}  // namespace
}  // namespace kv::quenda
