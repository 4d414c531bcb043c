// The sessions settings: overrides, the cached download, staleness and the cache itself.

#include <mutex>

#include <gtest/gtest.h>

#include "platform/fake_defaults.h"
#include "quenda/QuendaSessions/local_override_settings.h"
#include "quenda/QuendaSessions/remote_settings.h"
#include "quenda/QuendaSessions/sessions_settings.h"
#include "quenda/QuendaSessions/settings_cache.h"
#include "quenda/QuendaSessions/tests/sessions_test_support.h"

namespace kv::quenda {
namespace {

using nlohmann::json;
using testing::FakeAppInfo;

class ScriptedDownloader : public SettingsDownloadClient {
 public:
  std::optional<json> document;
  std::optional<SettingsDownloaderError> error;
  int downloads = 0;
  void download(Completion completion) override {
    ++downloads;
    completion(document, document ? std::nullopt : error);
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(); }
  void rebuild() {
    defaults_user_ = std::make_unique<VULUserDefaults>(std::nullopt, &defaults_);
    cache_ = std::make_shared<SettingsCache>(*defaults_user_);
    remote_ = std::make_shared<RemoteSettings>(app_, downloader_, cache_);
    settings_ = std::make_shared<SessionsSettings>(std::make_shared<LocalOverrideSettings>(app_), remote_);
  }
  void storeDocument(const json& document, Date created) {
    cache_->store(document, CacheKey{created, app_->app_id, "1.2 (42)"});
  }

  platform::FakeDefaults defaults_;
  std::unique_ptr<VULUserDefaults> defaults_user_;
  std::shared_ptr<FakeAppInfo> app_ = std::make_shared<FakeAppInfo>();
  std::shared_ptr<ScriptedDownloader> downloader_ = std::make_shared<ScriptedDownloader>();
  std::shared_ptr<SettingsCache> cache_;
  std::shared_ptr<RemoteSettings> remote_;
  std::shared_ptr<SessionsSettings> settings_;
};

TEST_F(SettingsTest, WithNothingConfiguredTheDefaultsApplyAndADownloadStarts) {
  EXPECT_TRUE(settings_->sessionsEnabled());
  EXPECT_EQ(settings_->sessionTimeout(), 1800);
  EXPECT_EQ(settings_->samplingRate(), 1.0);
  settings_->refresh(Date{100});
  EXPECT_EQ(downloader_->downloads, 1);
}

TEST_F(SettingsTest, EachValueComesFromTheFirstSourceThatHasIt) {
  struct Row {
    const char* name;
    json info;
    json remote;
    bool enabled;
    double timeout;
    double rate;
  };
  const json remote_all = {{"app_quality", {{"sessions_enabled", false}, {"session_timeout_seconds", 60}, {"sampling_rate", 0.5}}}};
  const Row rows[] = {
      {"remote only", json::object(), remote_all, false, 60, 0.5},
      {"overrides win", {{"QuendaSessionsEnabled", true}, {"QuendaSessionsTimeout", 5}, {"QuendaSessionsSampingRate", 0}},
       remote_all, true, 5, 0},
      {"the correctly spelled key has no effect", {{"QuendaSessionsSamplingRate", 0}}, json::object(), true, 1800, 1.0},
      {"wrong types count as absent", {{"QuendaSessionsEnabled", "no"}, {"QuendaSessionsTimeout", "5"}},
       {{"app_quality", {{"sessions_enabled", "false"}, {"sampling_rate", "0.1"}}}}, true, 1800, 1.0},
      {"numbers 0 and 1 read as Booleans", {{"QuendaSessionsEnabled", 0}}, json::object(), false, 1800, 1.0},
      {"\"sessions_enabled\": false disables", json::object(), {{"app_quality", {{"sessions_enabled", false}}}}, false,
       1800, 1.0},
  };
  for (const Row& row : rows) {
    app_->info = row.info;
    if (!row.remote.empty()) {
      storeDocument(row.remote, Date{0});
    } else {
      cache_->clear();
    }
    EXPECT_EQ(settings_->sessionsEnabled(), row.enabled) << row.name;
    EXPECT_EQ(settings_->sessionTimeout(), row.timeout) << row.name;
    EXPECT_EQ(settings_->samplingRate(), row.rate) << row.name;
  }
}

TEST_F(SettingsTest, StalenessFollowsAgeVersionAndAppID) {
  const json document = {{"app_quality", {{"sessions_enabled", false}}}, {"cache_duration", 600}};
  storeDocument(document, Date{1000});
  struct Row {
    const char* name;
    double now;
    std::string build;
    std::string app_id;
    bool stale;
    bool still_used;
  };
  const Row rows[] = {
      {"young, same app and version", 1500, "42", "", false, true},
      {"older than its cache duration", 1601, "42", "", true, true},
      {"another build", 1100, "43", "", true, true},
      {"another app ID erases it", 1100, "42", "1:999:ios:ffff", true, false},
  };
  for (const Row& row : rows) {
    storeDocument(document, Date{1000});
    app_->build = row.build;
    const std::string original_id = app_->app_id;
    if (!row.app_id.empty()) app_->app_id = row.app_id;
    EXPECT_EQ(remote_->isStale(Date{row.now}), row.stale) << row.name;
    EXPECT_EQ(settings_->sessionsEnabled(), !row.still_used) << row.name;
    app_->app_id = original_id;
    app_->build = "42";
  }
  EXPECT_FALSE(defaults_.values().count(SettingsCache::kSettingsKey));
}

TEST_F(SettingsTest, ADownloadReplacesTheDocumentAndAFailureKeepsIt) {
  storeDocument({{"app_quality", {{"sampling_rate", 0.5}}}}, Date{0});
  downloader_->error = SettingsDownloaderError{SettingsDownloaderError::Kind::URLSessionError, "boom"};
  settings_->refresh(Date{1e6});
  EXPECT_EQ(settings_->samplingRate(), 0.5);
  downloader_->document = json{{"app_quality", {{"sampling_rate", 0.25}}}};
  settings_->refresh(Date{1e6});
  EXPECT_EQ(settings_->samplingRate(), 0.25);
  ASSERT_TRUE(cache_->cacheKey());
  EXPECT_EQ(cache_->cacheKey()->createdAt, Date{1e6});
  EXPECT_EQ(cache_->cacheKey()->appVersion, "1.2 (42)");
  // Fresh now: no further download.
  settings_->refresh(Date{1e6 + 10});
  EXPECT_EQ(downloader_->downloads, 2);
}

TEST_F(SettingsTest, TheCacheSurvivesInTheUserDefaults) {
  storeDocument({{"app_quality", {{"session_timeout_seconds", 99}}}, {"cache_duration", 10.5}}, Date{77});
  rebuild();
  EXPECT_EQ(settings_->sessionTimeout(), 99);
  EXPECT_EQ(remote_->cacheDuration(), 10.5);
  ASSERT_TRUE(cache_->cacheKey());
  EXPECT_EQ(*cache_->cacheKey(), (CacheKey{Date{77}, app_->app_id, "1.2 (42)"}));

  // A key that does not decode is dropped (and the document counts as stale).
  defaults_.set(SettingsCache::kCacheKeyKey, platform::DefaultsValue(bytesOf("{not json")));
  rebuild();
  EXPECT_FALSE(cache_->cacheKey());
  EXPECT_TRUE(remote_->isStale(Date{78}));
}

TEST(CacheKey, EncodesDatesAsSecondsSince2001) {
  const CacheKey key{Date{725760000.5}, "app", "1.0 (1)"};
  EXPECT_EQ(key.encode(), R"json({"createdAt":725760000.5,"velloranAppID":"app","appVersion":"1.0 (1)"})json");
  EXPECT_EQ(CacheKey::decode(bytesOf(key.encode()), nullptr), key);
  for (const char* junk : {"", "[]", R"({"createdAt":"x","velloranAppID":"a","appVersion":"b"})",
                           R"({"createdAt":1,"appVersion":"b"})"}) {
    std::string error;
    EXPECT_FALSE(CacheKey::decode(bytesOf(junk), &error)) << junk;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsCacheJSON, DocumentsSurviveTheDefaultsForm) {
  const json document = {{"a", {{"b", true}, {"c", 1.5}, {"d", 7}, {"e", "x"}, {"f", {1, 2}}}}, {"n", nullptr}};
  const json back = jsonFromDefaultsValue(defaultsValueFromJSON(document));
  EXPECT_EQ(back, (json{{"a", {{"b", true}, {"c", 1.5}, {"d", 7}, {"e", "x"}, {"f", {1, 2}}}}}));
}

}  // namespace
}  // namespace kv::quenda
