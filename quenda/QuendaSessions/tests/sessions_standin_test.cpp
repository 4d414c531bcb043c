// The sessions library against the loopback stand-in: the settings download and the delivery of
// the session-start event to the log-upload back end.

#include <mutex>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/fake_defaults.h"
#include "quenda/QuendaSessions/event_vdt_logger.h"
#include "quenda/QuendaSessions/local_override_settings.h"
#include "quenda/QuendaSessions/remote_settings.h"
#include "quenda/QuendaSessions/session_coordinator.h"
#include "quenda/QuendaSessions/sessions.h"
#include "quenda/QuendaSessions/sessions_settings.h"
#include "quenda/QuendaSessions/settings_cache.h"
#include "quenda/QuendaSessions/settings_downloader.h"
#include "quenda/QuendaSessions/tests/sessions_test_support.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_endpoints.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "quenda/VelloranDataTransport/vdtlbt_uploader.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using nlohmann::json;
using testing::FakeAppInfo;
using testing::FakeInstallations;
using testing::FakeSubscriber;
using testing::LogStandIn;
using testing::TempDir;
using testing::Waiter;
using testing::waitUntil;

class SettingsAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    SettingsDownloader::Configuration configuration;
    configuration.base_url = standin_.baseURL();
    configuration.session.ca_file = standin_.caFile();
    configuration.session.timeout_seconds = 30;
    downloader_ = std::make_shared<SettingsDownloader>(app_, installations_, configuration);
    cache_ = std::make_shared<SettingsCache>(user_defaults_);
    remote_ = std::make_shared<RemoteSettings>(app_, downloader_, cache_);
    settings_ = std::make_shared<SessionsSettings>(std::make_shared<LocalOverrideSettings>(app_), remote_);
  }

  // Refreshes and waits until the stand-in saw the request and the answer was handled.
  void refreshAndWait(std::size_t requests) {
    settings_->refresh(Date{1000});
    ASSERT_TRUE(waitUntil([&] { return standin_.state().at("settings_requests").size() >= requests; }));
    // The answer is handled on the session's thread right after: a second control round trip
    // gives it time, and the cache key below tells whether it was stored.
    (void)standin_.state();
  }

  LogStandIn standin_;
  std::shared_ptr<FakeAppInfo> app_ = std::make_shared<FakeAppInfo>();
  std::shared_ptr<FakeInstallations> installations_ = std::make_shared<FakeInstallations>();
  platform::FakeDefaults defaults_;
  VULUserDefaults user_defaults_{std::nullopt, &defaults_};
  std::shared_ptr<SettingsDownloader> downloader_;
  std::shared_ptr<SettingsCache> cache_;
  std::shared_ptr<RemoteSettings> remote_;
  std::shared_ptr<SessionsSettings> settings_;
};

TEST_F(SettingsAgainstStandIn, TheDownloadAsksForThisAppAndItsDocumentTakesEffect) {
  standin_.settings({{"document", {{"app_quality", {{"sessions_enabled", false}, {"sampling_rate", 0.5}}},
                                   {"cache_duration", 60}}}});
  EXPECT_TRUE(settings_->sessionsEnabled());
  refreshAndWait(1);
  ASSERT_TRUE(waitUntil([&] { return cache_->cacheKey().has_value(); }));
  EXPECT_FALSE(settings_->sessionsEnabled());
  EXPECT_EQ(settings_->samplingRate(), 0.5);
  EXPECT_EQ(remote_->cacheDuration(), 60);

  const json request = standin_.state().at("settings_requests").at(0);
  EXPECT_EQ(request.at("path"), "/spi/v2/platforms/macos/vmp/" + app_->app_id + "/settings");
  EXPECT_EQ(request.at("query"), "build_version=42&display_version=1.2");
  const json& headers = request.at("headers");
  EXPECT_EQ(headers.at("Accept"), "application/json");
  EXPECT_EQ(headers.at("X-Crashnest-Installation-ID"), "fid-1");
  EXPECT_EQ(headers.at("X-Crashnest-OS-Display-Version"), "12.8");
  EXPECT_EQ(headers.at("X-Crashnest-API-Client-Version"), QNDQuendaVersion());
  EXPECT_TRUE(headers.contains("X-Crashnest-Device-Model"));
  EXPECT_TRUE(headers.contains("X-Crashnest-OS-Build-Version"));

  // The stored key belongs to this app and version; the document is in the user defaults too.
  EXPECT_EQ(cache_->cacheKey()->appVersion, "1.2 (42)");
  EXPECT_TRUE(defaults_.values().count(SettingsCache::kSettingsKey));
}

TEST_F(SettingsAgainstStandIn, OnlyASuccessfulAnswerReplacesTheCachedDocument) {
  standin_.script({{"path", "settings"}, {"status", 500}, {"json", {{"app_quality", {{"sessions_enabled", false}}}}}});
  refreshAndWait(1);
  EXPECT_FALSE(cache_->cacheKey());
  EXPECT_TRUE(settings_->sessionsEnabled());
  standin_.script({{"path", "settings"}, {"status", 200}, {"raw", "[1, 2]"}});
  refreshAndWait(2);
  EXPECT_FALSE(cache_->cacheKey());
  // Still stale: the next decision downloads again, and this time it works.
  refreshAndWait(3);
  EXPECT_TRUE(waitUntil([&] { return cache_->cacheKey().has_value(); }));
}

TEST(SessionsAgainstStandIn, TheSessionEventReachesTheLogBackEndUnderLogSource1974) {
  LogStandIn standin;
  TempDir dir;
  VDTCORRegistrar registrar;
  VDTCORTransformer transformer(registrar);
  auto storage = std::make_shared<VDTCORFlatFileStorage>(dir.path() / "velloran-sdks-events", nullptr);
  auto metrics = std::make_shared<VDTCORMetricsController>(storage);
  VDTLBTUploader::Configuration configuration;
  configuration.registrar = &registrar;
  configuration.uploadURLs = VDTCOREndpoints::uploadURLsWithBase(standin.baseURL());
  configuration.apiKey = "k";
  QNDURLSessionConfiguration session;
  session.ca_file = standin.caFile();
  session.timeout_seconds = 30;
  configuration.http = std::make_shared<VDTLBTURLSessionHTTPClient>(session);
  auto uploader = std::make_shared<VDTLBTUploader>(configuration);
  std::mutex mutex;
  int finished = 0;
  uploader->setOperationFinishedObserver([&](const VDTLBTUploadOperation&) {
    std::lock_guard lock(mutex);
    ++finished;
  });
  registrar.registerStorage(storage, kVDTCORTargetFLL);
  registrar.registerUploader(uploader, kVDTCORTargetFLL);
  registrar.registerMetricsController(metrics, kVDTCORTargetFLL);

  auto app = std::make_shared<FakeAppInfo>();
  auto transport = std::make_shared<VelloranDataTransporter>(*VDTCORTransport::make("1974", {}, kVDTCORTargetFLL, transformer));
  auto logger = std::make_shared<EventVDTLogger>(transport, std::make_shared<DevEventConsoleLogger>());
  auto settings = std::make_shared<testing::FakeSettings>();
  Waiter<SessionsOutcome> outcome;
  Sessions::Dependencies d;
  d.appID = app->app_id;
  d.coordinator = std::make_shared<SessionCoordinator>(std::make_shared<FakeInstallations>(), logger);
  d.appInfo = app;
  d.settings = settings;
  d.randomDraw = [] { return 0.0; };
  d.expectedSubscribers = {SessionsSubscriberName::Crashnest};
  d.observeActivation = false;
  d.onOutcome = [&outcome](const SessionInfo&, const SessionsOutcome& result) { outcome.set(result); };
  auto sessions = Sessions::make(std::move(d));
  sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true));
  std::optional<SessionsOutcome> result = outcome.wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result) << (*result)->message();

  // The event waits at tier 3 for the next upload of target 1001.
  uploader->uploadTarget(kVDTCORTargetFLL, VDTCORUploadConditionWifiData);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return finished >= 1;
  }));
  ASSERT_TRUE(waitForPromises(30));
  const std::vector<json> uploads = standin.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("target"), "fll");
  bool found = false;
  for (const json& request : uploads[0].at("batch").at("1")) {
    if (request.at("2").at(0) != 1974) continue;
    const json& event = request.at("3").at(0).at("payload");
    const json& data = event.at("2").at(0);
    EXPECT_EQ(event.at("1").at(0), 1);  // SESSION_START
    EXPECT_EQ(data.at("1").at(0), sessions->generator().currentSession()->sessionId);
    EXPECT_EQ(data.at("3").at(0), "fid-1");
    EXPECT_EQ(data.at("9").at(0), "token-1");
    EXPECT_EQ(data.at("6").at(0).at("2").at(0), 2);  // crashnest ENABLED
    EXPECT_EQ(event.at("3").at(0).at("1").at(0), app->app_id);
    found = true;
  }
  EXPECT_TRUE(found) << uploads[0].dump();
}

}  // namespace
}  // namespace kv::quenda
