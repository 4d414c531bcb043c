// The installations component against the loopback stand-in of the installations service.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/core/heartbeats_payload.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/promise_combine.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_installations.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_installations_id_controller.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_notification_center.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::StandIn;
using testing::TestHost;
using testing::Waiter;

constexpr const char* kAppID = "1:123456789012:ios:0a1b2c3d4e5f6a7b";
constexpr const char* kAPIKey = "AIzaTestKey-0123456789_abcdefghijklmnop";
constexpr const char* kProject = "kestrelvane-test";
constexpr Date kStart{725760000.0};  // 2024-01-01 00:00:00 GMT

struct TokenOutcome {
  std::string token;
  Date expiration;
  std::string error;  // failure reason; empty on success
  long code = 0;
};

class InstallationsAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override { build("reporting"); }

  void TearDown() override {
    // Operations still running call back into this fixture (its clock and sleeper).
    EXPECT_TRUE(waitForPromises(30));
    QNDNotificationCenter::defaultCenter().removeObserver(notification_token_);
    installations_.reset();
    controller_.reset();
  }

  // (Re)creates the component for `app_name` over the host's stores and this test's tenant.
  void build(const std::string& app_name, const std::string& base_url = {}) {
    app_name_ = app_name;
    QNDInstallationsAPIService::Settings settings;
    settings.base_url = base_url.empty() ? standin_.installationsBaseURL(tenant_) : base_url;
    settings.session.ca_file = standin_.caFile();
    settings.session.timeout_seconds = 20;
    settings.bundle_identifier = "dev.kestrelvane.host";
    settings.now = [this] { return now(); };
    settings.sleeper = [this](double seconds, std::function<void()> then) { sleep(seconds, std::move(then)); };
    heartbeat_controller_ = std::make_shared<HeartbeatController>(HeartbeatStorage::instance(kAppID),
                                                                  [this] { return now(); });
    auto logger = std::make_shared<QNDHeartbeatLogger>(heartbeat_controller_, [] { return std::string("qnd-ios/13.1.1"); });

    QNDInstallationsIDController::Parts parts;
    parts.installations_store = std::make_shared<QNDInstallationsStore>(
        std::make_shared<VULKeychainStorage>(std::string("com.quenda.QNDInstallations.installations.") + kAppID),
        std::nullopt);
    parts.api_service = std::make_shared<QNDInstallationsAPIService>(kAPIKey, kProject, logger, settings);
    parts.iid_store = std::make_shared<QNDInstallationsIIDStore>();
    parts.iid_token_store = std::make_shared<QNDInstallationsIIDTokenStore>("123456789012");
    parts.backoff_controller =
        std::make_shared<QNDInstallationsBackoffController>([this] { return now(); }, [] { return 0.5; });
    parts.now = [this] { return now(); };
    controller_ = QNDInstallationsIDController::make(kAppID, app_name, parts);

    QNDOptions options(kAppID, "123456789012");
    options.setAPIKey(kAPIKey);
    options.setProjectID(kProject);
    installations_ = std::make_shared<QNDInstallations>(options, app_name, controller_, false);

    QNDNotificationCenter::defaultCenter().removeObserver(notification_token_);
    notification_token_ = QNDNotificationCenter::defaultCenter().addObserver(
        kQNDInstallationIDDidChangeNotification, [this](const QNDNotification& n) {
          if (n.user_info.value(kQNDInstallationIDDidChangeNotification, "") == app_name_) ++fid_changes_;
        });
  }

  Date now() {
    std::lock_guard lock(clock_mutex_);
    return clock_;
  }
  void setNow(Date date) {
    std::lock_guard lock(clock_mutex_);
    clock_ = date;
  }

  // The injected sleeper: remembers each wait and continues at once, unless told to hold.
  void sleep(double seconds, std::function<void()> then) {
    std::function<void()> run_now;
    {
      std::lock_guard lock(sleep_mutex_);
      sleeps_.push_back(seconds);
      if (hold_sleeps_) {
        held_.push_back(std::move(then));
      } else {
        run_now = std::move(then);
      }
    }
    slept_.set(true);
    if (run_now) run_now();
  }
  std::vector<double> sleeps() {
    std::lock_guard lock(sleep_mutex_);
    return sleeps_;
  }

  std::string fid() {
    Waiter<std::string> outcome;
    installations_->installationIDWithCompletion([&](auto fid, auto error) {
      outcome.set(fid ? *fid : "error: " + error->localizedFailureReason());
    });
    return outcome.wait().value_or("timeout");
  }

  TokenOutcome token(bool force = false) {
    Waiter<TokenOutcome> outcome;
    installations_->authTokenForcingRefresh(force, [&](auto result, auto error) {
      if (result) {
        outcome.set({result->authToken, result->expirationDate, "", 0});
      } else {
        outcome.set({"", Date{}, error->localizedFailureReason(), error->code});
      }
    });
    return outcome.wait().value_or(TokenOutcome{"", Date{}, "timeout", -1});
  }

  std::string deleteInstallation() {
    Waiter<std::string> outcome;
    installations_->deleteWithCompletion(
        [&](auto error) { outcome.set(error ? error->localizedFailureReason() : "deleted"); });
    return outcome.wait().value_or("timeout");
  }

  std::vector<nlohmann::json> requests(const char* kind) { return standin_.requests(tenant_, kind); }

  QNDInstallationsItem stored() {
    QNDInstallationsStore store(
        std::make_shared<VULKeychainStorage>(std::string("com.quenda.QNDInstallations.installations.") + kAppID),
        std::nullopt);
    auto outcome = await(store.installationForAppID(kAppID, app_name_));
    if (!outcome.ok()) return QNDInstallationsItem("", "");
    return outcome.value();
  }

  TestHost host_;
  StandIn& standin_ = StandIn::shared();
  std::string tenant_ = standin_.newTenant();
  std::string app_name_;
  std::mutex clock_mutex_;
  Date clock_ = kStart;
  std::mutex sleep_mutex_;
  std::vector<double> sleeps_;
  bool hold_sleeps_ = false;
  std::vector<std::function<void()>> held_;
  Waiter<bool> slept_;
  std::atomic<int> fid_changes_{0};
  int notification_token_ = 0;
  std::shared_ptr<HeartbeatController> heartbeat_controller_;
  std::shared_ptr<QNDInstallationsIDController> controller_;
  std::shared_ptr<QNDInstallations> installations_;
};

TEST_F(InstallationsAgainstStandIn, FirstCallGivesAnUnregisteredIDAndRegistersItOnce) {
  heartbeat_controller_->log("qnd-ios/13.1.1");
  const auto first = await(controller_->getInstallationItem());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().registrationStatus, kQNDInstallationsStatusUnregistered);
  const std::string id = first.value().quendaInstallationID;
  EXPECT_EQ(id.size(), 22u);

  // The registration started in the background; a token request joins it.
  const TokenOutcome token_outcome = token();
  ASSERT_EQ(token_outcome.error, "");
  EXPECT_EQ(fid(), id);

  const auto registrations = requests("register");
  ASSERT_EQ(registrations.size(), 1u) << standin_.state(tenant_).dump();
  const auto& request = registrations[0];
  EXPECT_EQ(request.at("method"), "POST");
  EXPECT_EQ(request.at("path"), "/v1/projects/kestrelvane-test/installations/");
  const auto& headers = request.at("headers");
  EXPECT_EQ(headers.at("X-Vell-Api-Key"), kAPIKey);
  EXPECT_EQ(headers.at("X-Ios-Bundle-Identifier"), "dev.kestrelvane.host");
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_FALSE(headers.contains("x-goog-fis-ios-iid-migration-auth"));
  EXPECT_EQ(request.at("json"), (nlohmann::json{{"fid", id}, {"authVersion", "FIS_v2"}, {"appId", kAppID},
                                                {"sdkVersion", "i:13.1.1"}}));
  // The heartbeat logged before went out with the request, and left the store.
  const auto payload = HeartbeatsPayload::fromHeaderValue(headers.at("X-quenda-client").get<std::string>());
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->userAgentPayloads.size(), 1u);
  EXPECT_EQ(payload->userAgentPayloads[0].agent, "qnd-ios/13.1.1");
  EXPECT_TRUE(heartbeat_controller_->flush().isEmpty());

  const QNDInstallationsItem record = stored();
  EXPECT_EQ(record.registrationStatus, kQNDInstallationsStatusRegistered);
  EXPECT_EQ(record.authToken.token, std::optional<std::string>(token_outcome.token));
  EXPECT_EQ(token_outcome.expiration, kStart.adding(604800));
  EXPECT_EQ(fid_changes_, 1);  // the new installation
  EXPECT_TRUE(requests("generate").empty());
}

TEST_F(InstallationsAgainstStandIn, ConcurrentCallsShareOneOperation) {
  Waiter<std::string> first, second;
  installations_->installationIDWithCompletion([&](auto fid, auto) { first.set(fid.value_or("error")); });
  installations_->installationIDWithCompletion([&](auto fid, auto) { second.set(fid.value_or("error")); });
  const auto a = first.wait(), b = second.wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  Waiter<std::string> token_a, token_b;
  installations_->authTokenWithCompletion([&](auto result, auto) { token_a.set(result ? result->authToken : "error"); });
  installations_->authTokenWithCompletion([&](auto result, auto) { token_b.set(result ? result->authToken : "error"); });
  EXPECT_EQ(token_a.wait(), token_b.wait());
  EXPECT_EQ(requests("register").size(), 1u);
  EXPECT_TRUE(requests("generate").empty());
}

TEST_F(InstallationsAgainstStandIn, TokensAreRefreshedWithinTheLastHourOnly) {
  standin_.settings(tenant_, {{"expires_in", "7200s"}});
  const TokenOutcome first = token();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.expiration, kStart.adding(7200));

  setNow(kStart.adding(3600));  // exactly an hour left: handed out as it is
  EXPECT_EQ(token().token, first.token);
  EXPECT_TRUE(requests("generate").empty());

  setNow(kStart.adding(3600.1));  // 3599.9 s left: refreshed
  const TokenOutcome refreshed = token();
  ASSERT_EQ(refreshed.error, "");
  EXPECT_NE(refreshed.token, first.token);
  EXPECT_EQ(refreshed.expiration, kStart.adding(3600.1 + 7200));

  const auto generated = requests("generate");
  ASSERT_EQ(generated.size(), 1u);
  const std::string id = stored().quendaInstallationID;
  EXPECT_EQ(generated[0].at("path"), "/v1/projects/kestrelvane-test/installations/" + id + "/authTokens:generate");
  EXPECT_EQ(generated[0].at("headers").at("Authorization"), "FIS_v2 " + stored().refreshToken.value_or("?"));
  EXPECT_EQ(generated[0].at("json"), (nlohmann::json{{"installation", {{"sdkVersion", "i:13.1.1"}}}}));
  EXPECT_EQ(stored().authToken.token, std::optional<std::string>(refreshed.token));
}

TEST_F(InstallationsAgainstStandIn, ARefreshAnswered401StartsAgainWithANewInstallation) {
  ASSERT_EQ(token().error, "");
  const std::string old_id = fid();
  fid_changes_ = 0;
  standin_.script(tenant_, {{"path", "generate"}, {"status", 401}, {"json", {{"error", "unknown"}}}});

  const TokenOutcome outcome = token(/*force=*/true);
  ASSERT_EQ(outcome.error, "");
  const std::string new_id = fid();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(stored().quendaInstallationID, new_id);
  EXPECT_EQ(stored().registrationStatus, kQNDInstallationsStatusRegistered);
  EXPECT_EQ(stored().authToken.token, std::optional<std::string>(outcome.token));
  EXPECT_EQ(requests("register").size(), 2u);
  EXPECT_EQ(requests("generate").size(), 1u);
  EXPECT_EQ(fid_changes_, 2);  // after the delete and after saving the new record
}

TEST_F(InstallationsAgainstStandIn, AServiceThatRejectsEveryNewInstallationIsNotAskedForEver) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 401}, {"times", 50}});
  const TokenOutcome outcome = token();
  EXPECT_NE(outcome.error.find("HTTP status code: 401"), std::string::npos) << outcome.error;
  EXPECT_EQ(requests("register").size(),
            static_cast<std::size_t>(1 + QNDInstallationsIDController::kDefaultMaxRecoveryRestarts));
}

TEST_F(InstallationsAgainstStandIn, A500IsRetriedOnceAfterASecond) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 500}});
  ASSERT_EQ(token().error, "");
  EXPECT_EQ(sleeps(), std::vector<double>{1.0});
  EXPECT_EQ(requests("register").size(), 2u);
}

TEST_F(InstallationsAgainstStandIn, TwoFailing500sCountAsOneRecoverableBackOff) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 500}, {"times", 2}});
  const TokenOutcome failed = token();
  EXPECT_NE(failed.error.find("HTTP status code: 500"), std::string::npos) << failed.error;
  EXPECT_EQ(requests("register").size(), 2u);

  const TokenOutcome throttled = token();
  EXPECT_EQ(throttled.error, "Too many server requests.");
  EXPECT_EQ(throttled.code, 2);
  EXPECT_EQ(requests("register").size(), 2u);

  setNow(kStart.adding(2.5));  // the first recoverable failure blocks 2.5 s with this random fraction
  EXPECT_EQ(token().error, "");
  EXPECT_EQ(requests("register").size(), 3u);
}

TEST_F(InstallationsAgainstStandIn, A503IsNotRetried) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 503}});
  EXPECT_NE(token().error.find("HTTP status code: 503"), std::string::npos);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(requests("register").size(), 1u);
  EXPECT_EQ(token().error, "Too many server requests.");
}

TEST_F(InstallationsAgainstStandIn, A403RefusesTheNextRequestForADay) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 403}, {"json", {{"error", "forbidden"}}}});
  const TokenOutcome first = token();
  EXPECT_NE(first.error.find("HTTP status code: 403"), std::string::npos) << first.error;
  EXPECT_TRUE(host_.log().contains("[QuendaInstallations][I-FIS002003] Quenda Installation registration failed for app "
                                   "with name: reporting, error:\n"));

  const TokenOutcome refused = token();
  EXPECT_EQ(refused.error, "Too many server requests.");
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(requests("register").size(), 1u);

  setNow(kStart.adding(86399));
  EXPECT_EQ(token().error, "Too many server requests.");
  setNow(kStart.adding(86400));
  EXPECT_EQ(token().error, "");
  EXPECT_EQ(requests("register").size(), 2u);
}

TEST_F(InstallationsAgainstStandIn, ATransportFailureRegistersNoBackOff) {
  build("reporting", "https://127.0.0.1:1/t/" + tenant_);  // nothing listens on port 1
  const TokenOutcome first = token();
  EXPECT_FALSE(first.error.empty());
  EXPECT_NE(first.error, "Too many server requests.");
  const TokenOutcome second = token();
  EXPECT_NE(second.error, "Too many server requests.") << "the next call may try again at once";
}

TEST_F(InstallationsAgainstStandIn, AForcedCallWhileANormalOneIsPendingStartsItsOwnAndNormalOnesJoinIt) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 500}});
  {
    std::lock_guard lock(sleep_mutex_);
    hold_sleeps_ = true;
  }
  const auto normal = controller_->getAuthTokenForcingRefresh(false);
  ASSERT_TRUE(slept_.wait());  // the normal operation waits to retry its registration
  const auto forced = controller_->getAuthTokenForcingRefresh(true);
  EXPECT_FALSE(forced == normal);
  EXPECT_TRUE(controller_->getAuthTokenForcingRefresh(false) == forced);
  EXPECT_TRUE(await(forced).ok());
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(sleep_mutex_);
    held.swap(held_);
    hold_sleeps_ = false;
  }
  for (auto& resume : held) resume();
  EXPECT_TRUE(await(normal).ok());
}

TEST_F(InstallationsAgainstStandIn, AnAnswerWithAnotherFIDIsAdopted) {
  standin_.settings(tenant_, {{"assign_fid", "fServerAssigned0000000"}});
  const std::string sent = fid();
  ASSERT_EQ(token().error, "");
  EXPECT_NE(sent, "fServerAssigned0000000");
  EXPECT_EQ(fid(), "fServerAssigned0000000");
  EXPECT_EQ(fid_changes_, 2);  // made, then replaced by the service's
}

TEST_F(InstallationsAgainstStandIn, DeletingAnUnregisteredInstallationSendsNothing) {
  standin_.script(tenant_, {{"path", "register"}, {"status", 503}});
  (void)token();  // the registration fails: the record stays unregistered
  ASSERT_EQ(stored().registrationStatus, kQNDInstallationsStatusUnregistered);
  EXPECT_EQ(deleteInstallation(), "deleted");
  EXPECT_TRUE(requests("delete").empty());
  EXPECT_EQ(stored().quendaInstallationID, "");
}

TEST_F(InstallationsAgainstStandIn, DeletingARegisteredInstallationAsksTheServiceWithAnEmptyJSONBody) {
  ASSERT_EQ(token().error, "");
  const std::string id = fid();
  const std::string refresh = stored().refreshToken.value_or("?");
  EXPECT_EQ(deleteInstallation(), "deleted");
  const auto deletions = requests("delete");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].at("method"), "DELETE");
  EXPECT_EQ(deletions[0].at("path"), "/v1/projects/kestrelvane-test/installations/" + id + "/");
  EXPECT_EQ(deletions[0].at("body"), "{}");
  EXPECT_EQ(deletions[0].at("headers").at("Content-Type"), "application/json");
  EXPECT_EQ(deletions[0].at("headers").at("Authorization"), "FIS_v2 " + refresh);
  EXPECT_EQ(stored().quendaInstallationID, "");
  EXPECT_NE(fid(), id);  // the next get starts again with a new FID
}

TEST_F(InstallationsAgainstStandIn, ADeleteAnswered404StillClearsTheRecord) {
  ASSERT_EQ(token().error, "");
  standin_.script(tenant_, {{"path", "delete"}, {"status", 404}});
  EXPECT_EQ(deleteInstallation(), "deleted");
  EXPECT_EQ(stored().quendaInstallationID, "");
}

TEST_F(InstallationsAgainstStandIn, DeletingWhatWasNeverCreatedFails) {
  EXPECT_EQ(deleteInstallation(), "Installation for appID " + std::string(kAppID) + " appName reporting not found");
}

TEST_F(InstallationsAgainstStandIn, DebugLogsNeverShowTheKeyOrTokens) {
  QNDSetLoggerLevelDebug();
  standin_.settings(tenant_, {{"expires_in", "60s"}});
  const TokenOutcome first = token();
  ASSERT_EQ(first.error, "");
  const TokenOutcome second = token();  // a minute left: refreshed
  ASSERT_EQ(second.error, "");
  const std::string refresh = stored().refreshToken.value_or("?");
  const std::string text = host_.log().allText();
  EXPECT_NE(text.find("[I-FIS001001] Sending request"), std::string::npos);
  EXPECT_NE(text.find("[I-FIS001003] Request response received"), std::string::npos);
  for (const std::string& secret : {std::string(kAPIKey), refresh, first.token, second.token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(InstallationsAgainstStandIn, TheDefaultAppAdoptsALegacyIdentifierAndToken) {
  build(QNDApp::kDefaultAppName);
  const auto directory = host_.applicationSupport() / "Velloran" / "QuendaInstanceID";
  std::filesystem::create_directories(directory);
  const Bytes flag = writeXMLPropertyList({{"|S|cre", true}});
  std::ofstream(directory / "com.velloran.iid-keypair.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(flag.data()), static_cast<std::streamsize>(flag.size()));
  host_.secrets().setItem({kQNDLegacyKeyPairService, "com.velloran.iid.keypair.public-dev.kestrelvane.host", false},
                          bytesOf("legacy public key"));
  host_.secrets().setItem({kQNDLegacyKeyPairService, "com.velloran.iid.keypair.private-dev.kestrelvane.host", false},
                          bytesOf("legacy private key"));
  const std::string archive = R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>$archiver</key><string>NSKeyedArchiver</string>
    <key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
    <key>$objects</key><array><string>$null</string>
      <dict><key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict>
            <key>token</key><dict><key>CF$UID</key><integer>2</integer></dict></dict>
      <string>legacy-default-token</string>
      <dict><key>$classname</key><string>QNDInstanceIDTokenInfo</string></dict></array></dict></plist>)";
  host_.secrets().setItem({"123456789012:*", "dev.kestrelvane.host", false}, bytesOf(archive));

  ASSERT_EQ(token().error, "");
  const std::string expected = QNDInstallationsIIDStore::IIDWithPublicKeyData(bytesOf("legacy public key"));
  EXPECT_EQ(fid(), expected);
  const auto registrations = requests("register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].at("json").at("fid"), expected);
  EXPECT_EQ(registrations[0].at("headers").at("x-goog-fis-ios-iid-migration-auth"), "legacy-default-token");

  // Deleting the installation of the default app deletes the legacy key pair as well.
  EXPECT_EQ(deleteInstallation(), "deleted");
  EXPECT_EQ(host_.secrets().itemCount(false), 1u);  // only the sender's token item is left
  EXPECT_EQ(readPropertyListFile(directory / "com.velloran.iid-keypair.plist"),
            std::optional<nlohmann::json>(nlohmann::json::object()));
}

}  // namespace
}  // namespace kv::quenda
