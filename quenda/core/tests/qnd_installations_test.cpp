#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quenda/core/promise_combine.h"
#include "quenda/core/qnd_installations.h"
#include "quenda/core/qnd_installations_api_service.h"
#include "quenda/core/qnd_installations_backoff_controller.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_installations_item.h"
#include "quenda/core/qnd_installations_store.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::TestHost;

constexpr Date kAnswerDate{725760000.0};

QNDInstallationsItem registeredItem() {
  QNDInstallationsItem item("1:123:ios:ab", "app");
  item.quendaInstallationID = "fAAAAAAAAAAAAAAAAAAAAA";
  item.refreshToken = "refresh";
  item.authToken.status = kQNDInstallationsAuthTokenStatusTokenOK;
  item.authToken.token = "token";
  item.authToken.expirationDate = kAnswerDate.adding(3600);
  item.registrationStatus = kQNDInstallationsStatusRegistered;
  return item;
}

// --- The record -----------------------------------------------------------------------------------

TEST(QNDInstallationsItem, NewFIDsAre22URLSafeCharactersStartingWithCDEOrF) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string fid = QNDInstallationsItem::generateFID();
    ASSERT_EQ(fid.size(), 22u);
    EXPECT_NE(std::string("cdef").find(fid[0]), std::string::npos) << fid;
    EXPECT_EQ(fid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(fid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QNDInstallationsItem, ValidationCollectsEveryComplaint) {
  QNDInstallationsItem item("1:123:ios:ab", "app");
  item.quendaInstallationID = "fid";
  item.registrationStatus = kQNDInstallationsStatusUnregistered;
  EXPECT_TRUE(item.isValid());
  item.registrationStatus = kQNDInstallationsStatusRegistered;
  QNDError error;
  EXPECT_FALSE(item.isValid(&error));
  EXPECT_EQ(error.domain, "com.quenda.installations");
  EXPECT_EQ(error.localizedFailureReason(),
            "QNDInstallationsItem validation errors: registered installation must have non-empty `refreshToken`, "
            "registered installation must have non-empty `authToken.token`, registered installation must have "
            "non-empty `authToken.expirationDate`");
  QNDInstallationsItem empty("", "");
  EXPECT_FALSE(empty.isValid(&error));
  EXPECT_EQ(error.localizedFailureReason(),
            "QNDInstallationsItem validation errors: `appID` must not be empty, `quendaAppName` must not be empty, "
            "`quendaInstallationID` must not be empty, invalid `registrationStatus`");
}

TEST(QNDInstallationsItem, RecordKeysKeepAppIDAndNameApart) {
  // Concatenated without a separator these two would share one record.
  EXPECT_NE(QNDInstallationsItem::identifierWithAppID("1:2", "ab"), QNDInstallationsItem::identifierWithAppID("1:2a", "b"));
  EXPECT_NE(QNDInstallationsItem::identifierWithAppID("a+b", "c"), QNDInstallationsItem::identifierWithAppID("a", "b+c"));
  EXPECT_EQ(QNDInstallationsItem::identifierWithAppID("1:2:ios:ab", "__QNDAPP_DEFAULT"), "1:2:ios:ab+__QNDAPP_DEFAULT");
}

struct ExpiresInRow {
  const char* expires_in;
  std::optional<double> seconds;  // nothing: the answer is refused
};

class ExpiresIn : public ::testing::TestWithParam<ExpiresInRow> {};

TEST_P(ExpiresIn, DropsOnlyTheUnitLetter) {
  const auto token = QNDInstallationsItem::authTokenWithJSONDict(
      nlohmann::json{{"token", "t"}, {"expiresIn", GetParam().expires_in}}, kAnswerDate);
  if (!GetParam().seconds) {
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().localizedFailureReason(), "A required response field with name authToken.expiresIn is missing");
    return;
  }
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value().status, kQNDInstallationsAuthTokenStatusTokenOK);
  EXPECT_EQ(token.value().expirationDate, kAnswerDate.adding(*GetParam().seconds));
}

INSTANTIATE_TEST_SUITE_P(Table, ExpiresIn,
                         ::testing::Values(ExpiresInRow{"3600s", 3600}, ExpiresInRow{"3600", 3600},
                                           ExpiresInRow{"604800s", 604800}, ExpiresInRow{"1.5s", 1.5},
                                           ExpiresInRow{"soon", 0}, ExpiresInRow{"", std::nullopt},
                                           ExpiresInRow{"1e999s", std::nullopt}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

struct AnswerRow {
  const char* name;
  const char* body;
  const char* fid_or_error;
};

const AnswerRow kAnswers[] = {
    {"an answer without fid keeps the FID that was sent",
     R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"60s"}})", "fid:fAAAAAAAAAAAAAAAAAAAAA"},
    {"an answer with another fid assigns it",
     R"({"fid":"fBBBBBBBBBBBBBBBBBBBBB","refreshToken":"r","authToken":{"token":"t","expiresIn":"60s"}})",
     "fid:fBBBBBBBBBBBBBBBBBBBBB"},
    {"no refresh token", R"({"authToken":{"token":"t","expiresIn":"60s"}})",
     "A required response field with name refreshToken is missing"},
    {"an auth token that is no object", R"({"refreshToken":"r","authToken":"t"})",
     "A required response field with name authToken is missing"},
    {"an auth token without its token", R"({"refreshToken":"r","authToken":{"expiresIn":"60s"}})",
     "A required response field with name authToken.token is missing"},
    {"not JSON", "<html>", "Failed to serialize JSON data."},
    {"a JSON array", "[1,2]", "Failed to serialize JSON data."},
};

class RegistrationAnswers : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(RegistrationAnswers, BecomeARegisteredRecordOrAnError) {
  TestHost host;
  QNDInstallationsItem sent("1:123:ios:ab", "app");
  sent.quendaInstallationID = "fAAAAAAAAAAAAAAAAAAAAA";
  sent.registrationStatus = kQNDInstallationsStatusUnregistered;
  sent.IIDDefaultToken = "legacy";
  const auto outcome = sent.registeredInstallationWithJSONData(bytesOf(GetParam().body), kAnswerDate);
  if (outcome.ok()) {
    EXPECT_EQ("fid:" + outcome.value().quendaInstallationID, GetParam().fid_or_error) << GetParam().name;
    EXPECT_EQ(outcome.value().registrationStatus, kQNDInstallationsStatusRegistered);
    EXPECT_EQ(outcome.value().refreshToken, std::optional<std::string>("r"));
    EXPECT_EQ(outcome.value().authToken.expirationDate, kAnswerDate.adding(60));
    EXPECT_FALSE(outcome.value().IIDDefaultToken) << "the legacy token is not carried over";
  } else {
    EXPECT_EQ(outcome.error().localizedFailureReason(), GetParam().fid_or_error) << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationAnswers, ::testing::ValuesIn(kAnswers),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// --- The store ----------------------------------------------------------------------------------

std::shared_ptr<QNDInstallationsStore> makeStore(const std::string& app_id) {
  return std::make_shared<QNDInstallationsStore>(
      std::make_shared<VULKeychainStorage>("com.quenda.QNDInstallations.installations." + app_id), std::nullopt);
}

TEST(QNDInstallationsStore, AnItemReadBackAfterASaveIsTheSame) {
  TestHost host;
  auto store = makeStore("1:123:ios:ab");
  const QNDInstallationsItem item = registeredItem();
  ASSERT_TRUE(await(store->saveInstallation(item)).ok());
  const auto read = await(store->installationForAppID("1:123:ios:ab", "app"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), item);
  EXPECT_EQ(host.defaults().boolean("suite:com.quenda.QNDInstallations:1:123:ios:ab+app"), std::optional<bool>(true));
}

TEST(QNDInstallationsStore, WithoutItsMarkerARecordIsNotFoundAndTheKeychainIsNotAsked) {
  TestHost host;
  auto store = makeStore("1:123:ios:ab");
  ASSERT_TRUE(await(store->saveInstallation(registeredItem())).ok());
  host.defaults().remove("suite:com.quenda.QNDInstallations:1:123:ios:ab+app");
  host.secrets().clearCalls();
  const auto read = await(store->installationForAppID("1:123:ios:ab", "app"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().localizedFailureReason(), "Installation for appID 1:123:ios:ab appName app not found");
  EXPECT_EQ(host.secrets().callCount(platform::FakeSecretStore::Operation::copy), 0u);
}

TEST(QNDInstallationsStore, AppsWhoseIDAndNameConcatenateAlikeHaveTheirOwnRecords) {
  TestHost host;
  auto store = makeStore("shared");
  QNDInstallationsItem first("1:2", "ab");
  first.quendaInstallationID = "fFIRST";
  first.registrationStatus = kQNDInstallationsStatusUnregistered;
  ASSERT_TRUE(await(store->saveInstallation(first)).ok());
  EXPECT_FALSE(await(store->installationForAppID("1:2a", "b")).ok());
  EXPECT_EQ(await(store->installationForAppID("1:2", "ab")).value().quendaInstallationID, "fFIRST");
}

TEST(QNDInstallationsStore, ARemovedRecordIsGoneAndAKeychainFailureKeepsTheMarker) {
  TestHost host;
  auto store = makeStore("1:123:ios:ab");
  host.secrets().forceStatus(platform::FakeSecretStore::Operation::add, true, platform::kSecretIoError, 1);
  EXPECT_FALSE(await(store->saveInstallation(registeredItem())).ok());
  EXPECT_FALSE(host.defaults().value("suite:com.quenda.QNDInstallations:1:123:ios:ab+app"));
  ASSERT_TRUE(await(store->saveInstallation(registeredItem())).ok());
  ASSERT_TRUE(await(store->removeInstallationForAppID("1:123:ios:ab", "app")).ok());
  EXPECT_FALSE(await(store->installationForAppID("1:123:ios:ab", "app")).ok());
}

TEST(QNDInstallationsStoredItem, ANewerArchiveVersionDecodesWithOneWarning) {
  TestHost host;
  const auto archive = nlohmann::json{{"quendaInstallationID", "fid"},
                                      {"refreshToken", "r"},
                                      {"registrationStatus", 2},
                                      {"IIDDefaultToken", "legacy"},
                                      {"storageVersion", 2},
                                      {"futureField", "ignored"},
                                      {"authToken", {{"status", 1}, {"token", "t"}, {"expirationDate", 10.5}, {"storageVersion", 1}}}};
  const auto decoded = QNDInstallationsStoredItem::unarchive(bytesOf(archive.dump()));
  ASSERT_TRUE(decoded.ok());
  const auto item = std::dynamic_pointer_cast<const QNDInstallationsStoredItem>(decoded.value());
  EXPECT_EQ(item->quendaInstallationID, std::optional<std::string>("fid"));
  EXPECT_EQ(item->refreshToken, std::optional<std::string>("r"));
  EXPECT_EQ(item->IIDDefaultToken, std::optional<std::string>("legacy"));
  EXPECT_EQ(item->registrationStatus, 2);
  EXPECT_EQ(item->authToken.token, std::optional<std::string>("t"));
  EXPECT_EQ(item->authToken.expirationDate, std::optional<Date>(Date{10.5}));
  const auto lines = host.log().lines();
  int warnings = 0;
  for (const auto& line : lines) warnings += line.text.find("[I-FIS003000]") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// --- Back-off -----------------------------------------------------------------------------------

struct BackoffRow {
  QNDInstallationsBackoffEventType type;
  long count;
  double minimum, maximum;
};

class BackoffIntervals : public ::testing::TestWithParam<BackoffRow> {};

TEST_P(BackoffIntervals, GrowAndCap) {
  const auto& row = GetParam();
  for (double fraction : {0.0, 0.999}) {
    const double interval = QNDInstallationsBackoffInterval(row.type, row.count, fraction);
    EXPECT_GE(interval, row.minimum);
    EXPECT_LE(interval, row.maximum);
  }
}

using Event = QNDInstallationsBackoffEventType;
INSTANTIATE_TEST_SUITE_P(Table, BackoffIntervals,
                         ::testing::Values(BackoffRow{Event::success, 5, 0, 0},
                                           BackoffRow{Event::recoverableFailure, 1, 2, 3},
                                           BackoffRow{Event::recoverableFailure, 2, 4, 5},
                                           BackoffRow{Event::recoverableFailure, 10, 1024, 1025},
                                           BackoffRow{Event::recoverableFailure, 11, 1800, 1800},
                                           BackoffRow{Event::recoverableFailure, 1000000, 1800, 1800},
                                           BackoffRow{Event::unrecoverableFailure, 1, 86400, 86400}),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(QNDInstallationsBackoffController, BlocksForTheIntervalOfTheLastEvent) {
  auto now = std::make_shared<Date>(kAnswerDate);
  QNDInstallationsBackoffController backoff([now] { return *now; }, [] { return 0.5; });
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  backoff.registerEvent(Event::recoverableFailure);
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  *now = kAnswerDate.adding(2.5);
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  backoff.registerEvent(Event::recoverableFailure);
  EXPECT_EQ(backoff.lastEventData()->eventCount, 2);
  *now = now->adding(4.4);
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  backoff.registerEvent(Event::success);
  EXPECT_TRUE(backoff.isNextRequestAllowed());
  backoff.registerEvent(Event::unrecoverableFailure);
  *now = now->adding(86399);
  EXPECT_FALSE(backoff.isNextRequestAllowed());
  *now = now->adding(1);
  EXPECT_TRUE(backoff.isNextRequestAllowed());
}

// --- Options ------------------------------------------------------------------------------------

struct OptionsRow {
  const char* name;
  std::function<void(QNDOptions&)> change;
  const char* fragment;  // of the refusal; empty: accepted
};

QNDOptions goodOptions() {
  QNDOptions options("1:123456789012:ios:0a1b", "123456789012");
  options.setAPIKey("AIzaTestKey-0123456789_abcdefghijklmnop");
  options.setProjectID("project");
  return options;
}

const OptionsRow kOptionsRows[] = {
    {"valid options", [](QNDOptions&) {}, ""},
    {"39 characters starting with B: only the first-letter complaint",
     [](QNDOptions& o) { o.setAPIKey("BIzaTestKey-0123456789_abcdefghijklmnop"); },
     "doesn't match the expected format: API Key must start with `A`. If you use"},
    {"too short and with a plus", [](QNDOptions& o) { o.setAPIKey("AIza+"); },
     "format: API Key length must be 39 characters, API Key must contain only base64 url-safe characters characters."},
    {"no project and no key", [](QNDOptions& o) { o.setProjectID(std::nullopt); o.setAPIKey(""); },
     "[QuendaInstallations][I-FIS008000] Could not configure Quenda Installations due to invalid QuendaApp options. The "
     "following parameters are nil or empty: `QuendaOptions.APIKey`, `QuendaOptions.projectID`."},
};

class InstallationsOptions : public ::testing::TestWithParam<OptionsRow> {};

TEST_P(InstallationsOptions, AreCheckedBeforeAnythingIsMade) {
  TestHost host;
  QNDOptions options = goodOptions();
  GetParam().change(options);
  const auto refusal = QNDInstallations::validateAppOptions(options, "app");
  if (!*GetParam().fragment) {
    EXPECT_FALSE(refusal) << *refusal;
  } else {
    ASSERT_TRUE(refusal) << GetParam().name;
    EXPECT_NE(refusal->localizedFailureReason().find(GetParam().fragment), std::string::npos)
        << refusal->localizedFailureReason();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InstallationsOptions, ::testing::ValuesIn(kOptionsRows),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(QNDInstallations, AnIncompatibleLegacyLibraryIsRefused) {
  TestHost host;
  QNDClassRegistry::announce(QNDLibraryClass{"QNDInstanceID", nullptr, nullptr, nullptr, {}});
  auto refusal = QNDInstallations::validateAppOptions(goodOptions(), "app");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->localizedFailureReason().rfind("Quenda Instance ID is not compatible with Quenda 8.x+.", 0), 0u);
  QNDClassRegistry::announce(QNDLibraryClass{"QNDInstanceID", nullptr, nullptr, nullptr, {"usesFIS"}});
  EXPECT_FALSE(QNDInstallations::validateAppOptions(goodOptions(), "app"));
  QNDClassRegistry::removeAllForTesting();
}

// --- Errors and texts ---------------------------------------------------------------------------

TEST(QNDInstallationsErrorUtil, ForeignErrorsAreWrappedAndOwnOnesPassed) {
  const QNDError foreign = QNDError::withFailureReason("com.quenda.URLSession", 7, "Couldn't connect to server");
  const QNDError wrapped = QNDInstallationsErrorUtil::publicDomainErrorWithError(foreign);
  EXPECT_EQ(wrapped.domain, "com.quenda.installations");
  EXPECT_EQ(wrapped.code, 0);
  EXPECT_EQ(wrapped.localizedFailureReason(), "Underlying error: Couldn't connect to server");
  ASSERT_TRUE(wrapped.underlying);
  EXPECT_EQ(wrapped.underlying->code, 7);
  const QNDError own = QNDInstallationsErrorUtil::backoffIntervalWaitError();
  EXPECT_EQ(QNDInstallationsErrorUtil::publicDomainErrorWithError(own).localizedFailureReason(), "Too many server requests.");
  EXPECT_EQ(own.code, 2);
}

TEST(QNDInstallationsErrorUtil, HTTPErrorsTellTheirStatus) {
  const QNDError error =
      QNDInstallationsErrorUtil::APIErrorWithHTTPResponse("https://h/x", 503, bytesOf("busy"), "busy");
  EXPECT_EQ(error.localizedFailureReason(),
            "The server responded with an error: \n - URL: https://h/x \n - HTTP status code: 503 \n - Response body: busy");
  EXPECT_TRUE(QNDInstallationsErrorUtil::isAPIError(error, 503));
  EXPECT_FALSE(QNDInstallationsErrorUtil::isAPIError(error, 500));
  EXPECT_FALSE(QNDInstallationsErrorUtil::doesRegistrationErrorRequireConfigChange(error));
  EXPECT_TRUE(QNDInstallationsErrorUtil::doesRegistrationErrorRequireConfigChange(
      QNDInstallationsErrorUtil::APIErrorWithHTTPResponse("u", 403, {}, "")));
}

TEST(QNDInstallationsAPIService, TextsForLogsHideEveryCredential) {
  const std::string headers = QNDInstallationsAPIService::redactedHeaders(
      {{"X-Vell-Api-Key", "AIzaSECRET"}, {"authorization", "FIS_v2 refresh-SECRET"},
       {"x-goog-fis-ios-iid-migration-auth", "legacy-SECRET"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(headers.find("SECRET"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: application/json"), std::string::npos);
  const std::string body = QNDInstallationsAPIService::redactedBody(bytesOf(
      R"({"fid":"fX","refreshToken":"refresh-SECRET","authToken":{"token":"auth-SECRET","expiresIn":"60s"}})"));
  EXPECT_EQ(body.find("SECRET"), std::string::npos) << body;
  EXPECT_NE(body.find("\"fid\":\"fX\""), std::string::npos);
  EXPECT_NE(body.find("\"expiresIn\":\"60s\""), std::string::npos);
}

TEST(QNDInstallationsAPIService, PathSegmentsCannotStepOutOfTheirPlace) {
  EXPECT_EQ(QNDInstallationsAPIService::percentEncodedPathSegment("kestrelvane-test"), "kestrelvane-test");
  EXPECT_EQ(QNDInstallationsAPIService::percentEncodedPathSegment("../admin"), "..%2Fadmin");
  EXPECT_EQ(QNDInstallationsAPIService::percentEncodedPathSegment(".."), "%2E%2E");
  EXPECT_EQ(QNDInstallationsAPIService::percentEncodedPathSegment("a b?c"), "a%20b%3Fc");
}

}  // namespace
}  // namespace kv::quenda
