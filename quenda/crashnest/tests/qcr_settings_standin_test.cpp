// The settings download against the loopback stand-in over TLS: the request, the answers the
// client classifies, retries with a recorded schedule, and the cached files.

#include <mutex>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_settings.h"
#include "quenda/crashnest/qcr_user_defaults.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/tests/settings_test_support.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The crash reporter's settings back end of the shared stand-in, one tenant per test.
class CrashSettingsStandIn {
 public:
  CrashSettingsStandIn() {
    auto& standin = testing::StandIn::shared();
    tenant_ = standin.newTenant();
    const std::string with_tenant = standin.installationsBaseURL(tenant_);
    https_base_ = with_tenant.substr(0, with_tenant.size() - ("/t/" + tenant_).size());
    ca_file_ = standin.caFile();
  }
  // host[:port] and the tenant's prefix, as the settings host.
  std::string host() const { return https_base_.substr(std::string("https://").size()) + "/crashnest/t/" + tenant_; }
  const std::string& caFile() const { return ca_file_; }
  void script(const json& answer) const { control("POST", "script", answer); }
  void document(const json& document) const { control("POST", "settings", {{"document", document}}); }
  std::vector<json> requests() const { return control("GET", "state", {}).at("requests").get<std::vector<json>>(); }

 private:
  json control(const std::string& method, const std::string& what, const json& body) const {
    QNDHTTPRequest request;
    request.url = https_base_ + "/standin/crashnest/" + tenant_ + "/" + what;
    request.method = method;
    if (method != "GET") {
      request.setHeader("Content-Type", "application/json");
      const std::string text = body.dump();
      request.body.assign(text.begin(), text.end());
    }
    QNDURLSessionConfiguration configuration;
    configuration.ca_file = ca_file_;
    configuration.timeout_seconds = 20;
    auto outcome = QNDURLSession::perform(request, configuration);
    if (!outcome.ok() || outcome.value().status_code != 200) throw std::runtime_error("stand-in control failed");
    const Bytes& text = outcome.value().body;
    return json::parse(text.begin(), text.end());
  }

  std::string https_base_;
  std::string tenant_;
  std::string ca_file_;
};

class FixedInstallations : public InstallationsProtocol {
 public:
  void installationID(IDCompletion completion) override { completion("fid-1", std::nullopt); }
  void authToken(TokenCompletion completion) override { completion("token-1", std::nullopt); }
};

class SettingsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inline executor makes the settings' work run on the calling thread. install_id_ must
    // exist before makeManager, which passes it on to the manager.
    settings_ = std::make_shared<QCRSettings>(file_manager_, model_, json::object(), &inline_);
    install_id_ = std::make_shared<QCRInstallIdentifierModel>(std::make_shared<FixedInstallations>(), defaults_);
    manager_ = makeManager(standin_);
  }

  // A manager with its own network client, talking to `standin`.
  std::shared_ptr<QCRSettingsManager> makeManager(const CrashSettingsStandIn& standin) {
    QCRSettingsManager::Options options;
    options.endpoint.host = standin.host();
    options.endpoint.ca_file = standin.caFile();
    // A fixed jitter keeps the recorded retry delays repeatable from run to run.
    options.jitter = [] { return 1.0; };
    // The scheduler records each requested delay and then runs the work at once on the same
    // thread, so a test sees the whole retry schedule without waiting for it.
    options.scheduler = [this](double seconds, std::function<void()> work) {
      {
        std::lock_guard lock(delays_mutex_);
        delays_.push_back(seconds);
      }
      work();
    };
    // A fixed clock, so the cache key's created_at is always 7000.
    options.now = [] { return 7000.0; };
    return std::make_shared<QCRSettingsManager>(model_, install_id_, settings_, file_manager_, "1:1234:mac:abcd",
                                                options);
  }

  // Runs one download to its end; the error it finished with.
  std::optional<QNDError> download() { return download(*manager_); }
  std::optional<QNDError> download(QCRSettingsManager& manager) {
    // A valid data-collection token lets the request go out; with a null token the operation
    // finishes without one (see the last test).
    auto operation = manager.beginSettingsWithVelloranAppId("1:1234:mac:abcd", QCRDataCollectionToken::validToken());
    // On a timeout the expectation fails, but whatever error the operation holds is still
    // returned.
    EXPECT_TRUE(operation->waitUntilFinished(60));
    return operation->error();
  }
  std::vector<double> delays() {
    std::lock_guard lock(delays_mutex_);
    return delays_;
  }
  bool cached() const {
    // Either file counts as cached, so a failed download must leave both absent.
    return fs::exists(file_manager_.settingsFilePath()) || fs::exists(file_manager_.settingsCacheKeyPath());
  }

  testing::SettingsHost host_;
  CrashSettingsStandIn standin_;
  QCRFileManager file_manager_;
  testing::TempDir defaults_dir_;
  QCRUserDefaults defaults_{defaults_dir_.path()};
  std::shared_ptr<QCRApplicationIdentifierModel> model_ =
      std::make_shared<QCRApplicationIdentifierModel>(std::map<std::string, std::string>{{"x86_64", "00112233445566778899aabbccddeeff"}});
  testing::InlineExecutor inline_;
  std::shared_ptr<QCRSettings> settings_;
  std::shared_ptr<QCRInstallIdentifierModel> install_id_;
  std::shared_ptr<QCRSettingsManager> manager_;
  // Guards delays_, which the scheduler may append to from the manager's thread while the test
  // reads it.
  std::mutex delays_mutex_;
  std::vector<double> delays_;
};

TEST_F(SettingsDownload, TheRequestHasItsURLAndHeadersAndA200IsCachedAndReloadsUnexpired) {
  standin_.document({{"cache_duration", 120}, {"session", {{"max_custom_key_value_pairs", 9}}}});
  // An empty optional means success; no recorded delays means no retry was scheduled.
  EXPECT_FALSE(download());
  EXPECT_TRUE(delays().empty());

  const std::vector<json> requests = standin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& request = requests.at(0);
  EXPECT_EQ(request.at("method"), "GET");
  EXPECT_EQ(request.at("path"), "/spi/v2/platforms/mac/vmp/1:1234:mac:abcd/settings");
  EXPECT_EQ(request.at("query"), "build_version=45&display_version=2.1&instance=" + model_->buildInstanceID() +
                                     "&source=1");
  EXPECT_EQ(manager_->settingsURL(), "https://" + standin_.host() +
                                         "/spi/v2/platforms/mac/vmp/1:1234:mac:abcd/settings?build_version=45&"
                                         "display_version=2.1&instance=" + model_->buildInstanceID() + "&source=1");

  // The eight default headers, then the six of the settings request, in this order.
  std::vector<std::pair<std::string, std::string>> ours;
  // Each header arrives as a [name, value] pair. Only the ones this request sets are kept, in
  // arrival order, so the comparison also checks their order.
  for (const json& header : request.at("headers")) {
    const std::string name = header.at(0);
    // The URL session adds its own "Accept-Encoding", which is not this request's.
    const bool accept = name.rfind("Accept", 0) == 0 && name != "Accept-Encoding";
    if (name.rfind("X-Crashnest-", 0) == 0 || name == "User-Agent" || accept || name == "Content-Language") {
      ours.emplace_back(name, header.at(1));
    }
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "com.velloran.quenda.crashnest.mac/13.1.1"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", QCRNetworkOperation::localeIdentifier()},
      {"Content-Language", QCRNetworkOperation::localeIdentifier()},
      {"X-Crashnest-Developer-Token", "5be0c37a914d82f6a0e7d1c94b3f2a68e5d7c013"},
      {"X-Crashnest-API-Client-Id", "com.velloran.quenda.crashnest.mac"},
      {"X-Crashnest-API-Client-Display-Version", "13.1.1"},
      {"X-Crashnest-Velloran-App-Id", "1:1234:mac:abcd"},
      {"Accept", "application/json"},
      {"X-Crashnest-Installation-ID", install_id_->installID()},
      {"X-Crashnest-Device-Model", QCRHostModelInfo()},
  };
  // The OS build header is expected only when the host reports a build version.
  if (const auto build = QCRHostOSBuildVersion()) expected.emplace_back("X-Crashnest-OS-Build-Version", *build);
  expected.emplace_back("X-Crashnest-OS-Display-Version", QCRHostOSDisplayVersion());
  expected.emplace_back("X-Crashnest-API-Client-Version", "13.1.1");
  EXPECT_EQ(ours, expected);

  ASSERT_TRUE(fs::exists(file_manager_.settingsFilePath()));
  ASSERT_TRUE(fs::exists(file_manager_.settingsCacheKeyPath()));
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(settings_->maxCustomKeys(), 9u);
  EXPECT_EQ(settings_->loadCacheKey()->at("created_at"), 7000.0);
  QCRSettings reloaded(file_manager_, model_, json::object(), &inline_);
  // 7120 is exactly created_at 7000 plus the 120-second duration, and the cache must still count
  // as unexpired at that moment.
  reloaded.reloadFromCacheWithVelloranAppID("1:1234:mac:abcd", 7120);
  EXPECT_FALSE(reloaded.isCacheExpired());
  EXPECT_EQ(reloaded.cacheDurationSeconds(), 120u);
}

TEST_F(SettingsDownload, AnswersGiveTheClassifiedResultsAndLeaveTheCacheAlone) {
  struct Case {
    const char* what;
    std::vector<json> answers;
    std::size_t requests;
    std::optional<long> code;
    std::vector<double> delays;
  };
  // "503 twice" expects two requests, one recorded delay of 2.0, and then code -6 with a
  // retryLimit of 1. A 404 and an HTML answer to a 200 each fail on the first request, with -5 and
  // -4, and schedule no delay.
  const Case cases[] = {
      {"404", {{{"status", 404}, {"json", json::object()}}}, 1, -5, {}},
      {"503 twice", {{{"status", 503}, {"times", 2}}}, 2, -6, {2.0}},
      {"a wrong content type", {{{"status", 200}, {"raw", "<html></html>"}, {"content_type", "text/html"}}}, 1, -4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashSettingsStandIn standin;
    auto manager = makeManager(standin);
    {
      std::lock_guard lock(delays_mutex_);
      // The delay recorder belongs to the fixture and is shared by every manager, so it is cleared
      // before each case.
      delays_.clear();
    }
    for (const json& answer : c.answers) standin.script(answer);
    const auto error = download(*manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QCRNetworkError");
    EXPECT_EQ(error->code, *c.code);
    if (*c.code == -6) {
      EXPECT_EQ(error->user_info.at("retryLimit"), 1);
    }
    if (*c.code == -5) {
      EXPECT_EQ(error->user_info.at("status_code"), 404);
    }
    EXPECT_EQ(standin.requests().size(), c.requests);
    EXPECT_EQ(delays(), c.delays);
    EXPECT_FALSE(cached());
    // settings_ is shared across cases and never received a document, so its cache stays expired.
    EXPECT_TRUE(settings_->isCacheExpired());
  }
}

TEST_F(SettingsDownload, A404LogsTheHintAboutEnablingTheReporter) {
  standin_.script({{"status", 404}});
  ASSERT_TRUE(download());
  EXPECT_TRUE(host_.host().log().contains(
      "Failed to download settings. If this is your first time launching the app, make sure you have enabled "
      "Crashnest in the Quenda Console."));
}

TEST_F(SettingsDownload, A429IsRetriedAfterItsRetryAfterAndTheNextAnswerIsCached) {
  // The Retry-After of 30 becomes the only recorded delay; the second request succeeds and its
  // answer is cached.
  standin_.script({{"status", 429}, {"headers", {{"Retry-After", "30"}}}});
  EXPECT_FALSE(download());
  EXPECT_EQ(delays(), std::vector<double>{30.0});
  EXPECT_EQ(standin_.requests().size(), 2u);
  EXPECT_TRUE(fs::exists(file_manager_.settingsFilePath()));
  EXPECT_TRUE(fs::exists(file_manager_.settingsCacheKeyPath()));
}

TEST_F(SettingsDownload, AnInvalidTokenFinishesWithoutARequest) {
  auto operation = manager_->beginSettingsWithVelloranAppId("1:1234:mac:abcd", nullptr);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_TRUE(standin_.requests().empty());
}

}  // namespace
}  // namespace kv::quenda
