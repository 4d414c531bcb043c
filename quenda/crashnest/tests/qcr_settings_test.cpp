// The settings document, its cache key and every accessor with its default.

#include "quenda/crashnest/qcr_settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/tests/settings_test_support.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CrashSettings : public ::testing::Test {
 protected:
  void writeSettings(const std::string& text) {
    fs::create_directories(file_manager_.settingsDirectoryPath());
    std::ofstream(file_manager_.settingsFilePath()) << text;
  }
  void writeKey(const json& key) {
    fs::create_directories(file_manager_.settingsDirectoryPath());
    std::ofstream(file_manager_.settingsCacheKeyPath()) << key.dump();
  }
  json validKey(double created_at = 1000) const {
    return {{"created_at", created_at},
            {"velloran_app_id", "1:app"},
            {"build_instance_id", model_->buildInstanceID()},
            {"app_version", "2.1 (45)"}};
  }
  std::unique_ptr<QCRSettings> fresh() {
    return std::make_unique<QCRSettings>(file_manager_, model_, json::object(), &inline_);
  }

  testing::SettingsHost host_;
  QCRFileManager file_manager_;
  std::shared_ptr<QCRApplicationIdentifierModel> model_ = std::make_shared<QCRApplicationIdentifierModel>(
      std::map<std::string, std::string>{{"x86_64", "101112131415161718191a1b1c1d1e1f"},
                                         {"arm64", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}});
  testing::InlineExecutor inline_;
};

TEST_F(CrashSettings, TheBuildIdentityHashesTheUUIDsByArchitectureNameAndReadsTheBundle) {
  const std::string text = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(model_->buildInstanceID(), QCRHashBytes(text.data(), text.size()));
  EXPECT_EQ(model_->synthesizedVersion(), "2.1 (45)");
  EXPECT_EQ(model_->bundleID(), "dev.kestrelvane.host");
  EXPECT_EQ(model_->platform(), "mac");
  EXPECT_EQ(model_->installSource(), 1);
  EXPECT_EQ(model_->builtSDKString(), "0.0.0");
  EXPECT_EQ(model_->minimumSDKString(), "0.0.0");
}

TEST_F(CrashSettings, WithoutADocumentEveryAccessorAnswersItsDefaultAndTheCacheIsExpired) {
  auto settings = fresh();
  settings->reloadFromCacheWithVelloranAppID("1:app", 1000);
  EXPECT_TRUE(settings->isCacheExpired());
  EXPECT_FALSE(settings->settingsDictionary());
  EXPECT_EQ(settings->cacheDurationSeconds(), 3600u);
  EXPECT_TRUE(settings->collectReportsEnabled());
  EXPECT_TRUE(settings->errorReportingEnabled());
  EXPECT_TRUE(settings->customExceptionsEnabled());
  EXPECT_FALSE(settings->metricKitCollectionEnabled());
  EXPECT_EQ(settings->logBufferSize(), 64000u);
  EXPECT_EQ(settings->errorLogBufferSize(), 64000u);
  EXPECT_EQ(settings->maxCustomExceptions(), 8u);
  EXPECT_EQ(settings->maxCustomKeys(), 64u);
  EXPECT_EQ(settings->onDemandUploadRate(), 10.0);
  EXPECT_EQ(settings->onDemandBackoffBase(), 1.5);
  EXPECT_EQ(settings->onDemandBackoffStepDuration(), 6u);
  EXPECT_TRUE(settings->onDemandThreadSuspensionEnabled());
  EXPECT_FALSE(settings->machExceptionDefaultBehavior());
  EXPECT_TRUE(QCRSettings(file_manager_, model_, {{"QuendaCrashnestMachDefaultBehavior", "YES"}}, &inline_)
                  .machExceptionDefaultBehavior());
}

TEST_F(CrashSettings, PresentValuesAreReadEvenWhenZeroAndOthersKeepTheirDefaults) {
  writeSettings(R"({"features":{"collect_reports":false},"cache_duration":"0",)"
                R"("session":{"log_buffer_size":0,"max_custom_key_value_pairs":"12"},)"
                R"("on_demand_thread_recording_suspension_enabled":0,"app":{"x":1}})");
  writeKey(validKey());
  auto settings = fresh();
  settings->reloadFromCacheWithVelloranAppID("1:app", 900);
  EXPECT_FALSE(settings->collectReportsEnabled());
  EXPECT_TRUE(settings->errorReportingEnabled());
  EXPECT_EQ(settings->cacheDurationSeconds(), 0u);
  EXPECT_EQ(settings->logBufferSize(), 0u);
  EXPECT_EQ(settings->maxCustomKeys(), 12u);
  EXPECT_EQ(settings->maxCustomExceptions(), 8u);
  EXPECT_FALSE(settings->onDemandThreadSuspensionEnabled());
  EXPECT_EQ(settings->appSettings(), (json{{"x", 1}}));
  EXPECT_FALSE(settings->loomworkSettings());
}

TEST_F(CrashSettings, TheContextInitDataCarriesTheReportAndTheSettings) {
  writeSettings(R"({"features":{"collect_logged_exceptions":false},)"
                R"("session":{"log_buffer_size":1000,"max_custom_key_value_pairs":20,"max_custom_exception_events":5}})");
  writeKey(validKey());
  auto settings = fresh();
  settings->reloadFromCacheWithVelloranAppID("1:app", 900);
  const auto report = QCRInternalReport::reportWithPath(std::string("/reports/abc"), std::string("abc"));
  ASSERT_TRUE(report);
  const QCRContextInitData data = QCRContextBuildInitData(*report, *settings, file_manager_, std::string("session-1"));
  EXPECT_FALSE(data.customBundleId);
  EXPECT_EQ(data.rootPath, "/reports/abc");
  EXPECT_EQ(data.sessionId, "abc");
  EXPECT_EQ(data.previouslyCrashedFileRootPath, file_manager_.rootPath());
  EXPECT_EQ(data.appQualitySessionId, "session-1");
  EXPECT_EQ(data.betaToken, "");
  EXPECT_FALSE(data.errorsEnabled);
  EXPECT_FALSE(data.customExceptionsEnabled);
  EXPECT_EQ(data.maxCustomExceptions, 5u);
  EXPECT_EQ(data.maxLogSize, 1000u);
  EXPECT_EQ(data.maxErrorLogSize, 1000u);
  EXPECT_EQ(data.maxKeyValues, 20u);
}

// The on-demand limiter divides by the rate and the step duration and raises the base to a
// power: values that are not finite and positive answer the defaults.
TEST_F(CrashSettings, OnDemandValuesThatAreNotFinitePositiveNumbersAnswerTheDefaults) {
  struct Case {
    std::string value;
    double rate;
    double base;
    std::uint32_t step;
  };
  const Case cases[] = {
      {"0", 10.0, 1.5, 6},       {"-3", 10.0, 1.5, 6},       {"1e999", 10.0, 1.5, 6},  {"-1e999", 10.0, 1.5, 6},
      {"\"nan\"", 10.0, 1.5, 6}, {"\"-inf\"", 10.0, 1.5, 6}, {"0.5", 0.5, 0.5, 6},     {"20", 20.0, 20.0, 20},
      {"\"7\"", 7.0, 7.0, 7},    {"1e12", 1e12, 1e12, 4294967295u},
  };
  for (const Case& c : cases) {
    writeSettings(R"({"on_demand_upload_rate_per_minute":)" + c.value + R"(,"on_demand_backoff_base":)" + c.value +
                  R"(,"on_demand_backoff_step_duration_seconds":)" + c.value + "}");
    writeKey(validKey());
    auto settings = fresh();
    settings->reloadFromCacheWithVelloranAppID("1:app", 1000);
    if (c.value == "1e999" || c.value == "-1e999") {
      // Not JSON a parser accepts: the cache is dropped, and the defaults answer too.
      EXPECT_FALSE(settings->settingsDictionary());
    } else {
      ASSERT_TRUE(settings->settingsDictionary()) << c.value;
    }
    EXPECT_EQ(settings->onDemandUploadRate(), c.rate) << c.value;
    EXPECT_EQ(settings->onDemandBackoffBase(), c.base) << c.value;
    EXPECT_EQ(settings->onDemandBackoffStepDuration(), c.step) << c.value;
  }
}

TEST_F(CrashSettings, TheCacheExpiresStrictlyAfterItsDurationOrForAnotherBuildOrVersion) {
  struct Case {
    const char* what;
    json key;
    double now;
    bool expired;
  };
  json other_build = validKey();
  other_build["build_instance_id"] = "0000";
  json other_version = validKey();
  other_version["app_version"] = "2.0 (44)";
  const Case cases[] = {
      {"at the end of its duration", validKey(1000), 1100, false},
      {"half a second later", validKey(1000), 1100.5, true},
      {"before", validKey(1000), 1050, false},
      {"another build instance", other_build, 1000, true},
      {"another app version", other_version, 1000, true},
  };
  for (const Case& c : cases) {
    writeSettings(R"({"cache_duration":100,"session":{"max_custom_key_value_pairs":3}})");
    writeKey(c.key);
    auto settings = fresh();
    settings->reloadFromCacheWithVelloranAppID("1:app", c.now);
    EXPECT_EQ(settings->isCacheExpired(), c.expired) << c.what;
    // Expired or not, the cached values answer until a download replaces them.
    EXPECT_EQ(settings->maxCustomKeys(), 3u) << c.what;
    EXPECT_TRUE(fs::exists(file_manager_.settingsFilePath())) << c.what;
  }
}

TEST_F(CrashSettings, AnotherAppIDABrokenDocumentOrAMissingKeyDeleteBothFiles) {
  struct Case {
    const char* what;
    std::string document;
    std::optional<json> key;
  };
  const Case cases[] = {
      {"another app ID", R"({"cache_duration":100})", json{{"velloran_app_id", "1:other"}}},
      {"a broken document", "{not json", validKey()},
      {"a document that is not an object", "[1,2]", validKey()},
      {"no cache key", R"({"cache_duration":100})", std::nullopt},
      {"a cache key that is not an object", R"({"cache_duration":100})", json(5)},
  };
  for (const Case& c : cases) {
    writeSettings(c.document);
    if (c.key) {
      writeKey(*c.key);
    } else {
      fs::remove(file_manager_.settingsCacheKeyPath());
    }
    auto settings = fresh();
    settings->reloadFromCacheWithVelloranAppID("1:app", 1000);
    EXPECT_TRUE(settings->isCacheExpired()) << c.what;
    EXPECT_FALSE(settings->settingsDictionary()) << c.what;
    EXPECT_FALSE(fs::exists(file_manager_.settingsFilePath())) << c.what;
    EXPECT_FALSE(fs::exists(file_manager_.settingsCacheKeyPath())) << c.what;
    EXPECT_EQ(settings->maxCustomKeys(), 64u);
  }
}

TEST_F(CrashSettings, CachingWritesTheFourMemberKeyAndLoadsTheDocument) {
  writeSettings(R"({"cache_duration":60})");
  auto settings = fresh();
  settings->cacheSettingsWithVelloranAppID("1:app", 5000.25);
  EXPECT_FALSE(settings->isCacheExpired());
  EXPECT_EQ(settings->cacheDurationSeconds(), 60u);
  const auto key = settings->loadCacheKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (json{{"created_at", 5000.25},
                        {"velloran_app_id", "1:app"},
                        {"build_instance_id", model_->buildInstanceID()},
                        {"app_version", "2.1 (45)"}}));
  auto later = fresh();
  later->reloadFromCacheWithVelloranAppID("1:app", 5060);
  EXPECT_FALSE(later->isCacheExpired());
  later->reloadFromCacheWithVelloranAppID("1:app", 5061);
  EXPECT_TRUE(later->isCacheExpired());
  later->deleteCachedSettings();
  EXPECT_FALSE(fs::exists(file_manager_.settingsFilePath()));
  EXPECT_EQ(later->cacheDurationSeconds(), 3600u);
}

}  // namespace
}  // namespace kv::quenda
