/*
 * Talks to the installations service over HTTP to register an installation, refresh its token and
 * delete it. Each operation builds a request on the utility queue with the API key, bundle
 * identifier, JSON body, optional FIS_v2 refresh token and heartbeat header. sendURLRequest then
 * runs it through the session, turns non-2xx answers into API errors, and retries once after a
 * delay on a 500 error. Responses are parsed into QNDInstallationsItem values, and logs show
 * credential headers and JSON keys as a placeholder. The service must be owned by a shared_ptr,
 * since its async steps capture shared_from_this.
 */
#include "quenda/core/qnd_installations_api_service.h"

#include <cctype>

#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_installations_backoff_controller.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_version.h"

namespace kv::quenda {
namespace {

constexpr const char* kRedacted = "<redacted>";
// Headers and JSON keys whose values are credentials.
constexpr const char* kSecretHeaders[] = {"X-Vell-Api-Key", "Authorization", "x-goog-fis-ios-iid-migration-auth"};
// Matched exactly against object keys only, at any depth of objects and arrays.
constexpr const char* kSecretKeys[] = {"refreshToken", "token"};
// The longest prefix of a non-JSON body that is logged.
constexpr std::size_t kMaxLoggedBody = 2048;

// The sizes must match first, so "authorization" equals "Authorization" but a mere prefix never
// matches.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void redactJson(nlohmann::json& json, int depth) {
  // Below 32 levels of nesting, values are left as they are, which bounds recursion on deep input.
  if (depth > 32) return;
  if (json.is_object()) {
    for (auto& [key, value] : json.items()) {
      bool secret = false;
      for (const char* name : kSecretKeys) secret = secret || key == name;
      if (secret) {
        // The whole value is replaced, even an object or array.
        value = kRedacted;
      } else {
        redactJson(value, depth + 1);
      }
    }
  } else if (json.is_array()) {
    for (auto& element : json) redactJson(element, depth + 1);
  }
}

std::string requestText(const QNDHTTPRequest& request) { return request.method + " " + request.url; }

}  // namespace

QNDInstallationsAPIService::Settings QNDInstallationsAPIService::Settings::fromHost() {
  const auto host = QNDCurrentHostInfo();
  Settings settings;
  settings.base_url = host->endpoints.installations_base_url;
  settings.session.ca_file = host->endpoints.ca_file;
  settings.session.timeout_seconds = host->endpoints.request_timeout_seconds;
  settings.bundle_identifier = host->main_bundle.bundle_identifier;
  return settings;
}

QNDInstallationsAPIService::QNDInstallationsAPIService(std::string api_key, std::string project_id,
                                                       std::shared_ptr<QNDHeartbeatLogger> heartbeat_logger,
                                                       Settings settings)
    : api_key_(std::move(api_key)),
      project_id_(std::move(project_id)),
      heartbeat_logger_(std::move(heartbeat_logger)),
      settings_(std::move(settings)),
      session_(std::make_shared<QNDURLSession>(settings_.session)) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') settings_.base_url.pop_back();
  // Runs after the trailing slashes of base_url are stripped. Without an injected sleeper, waiting
  // posts the continuation on the default promise queue after the delay.
  if (!settings_.sleeper) {
    settings_.sleeper = [](double seconds, std::function<void()> then) {
      defaultPromiseQueue().post_after(seconds, std::move(then));
    };
  }
  // Without an injected clock, token expirations are computed from the real current date.
  if (!settings_.now) settings_.now = QNDRealCurrentDate;
}

std::string QNDInstallationsAPIService::percentEncodedPathSegment(const std::string& text) {
  // Only ASCII letters, digits and -_.~ stay unencoded, so a slash in a project ID becomes an
  // escape and cannot add a path level.
  const std::string out = platform::percentEncode(
      text, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; });
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    // ".." becomes "%2E%2E", so the dots stay a name.
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string QNDInstallationsAPIService::redactedHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "{";
  for (const auto& [name, value] : headers) {
    bool secret = false;
    for (const char* header : kSecretHeaders) secret = secret || equalsIgnoringCase(name, header);
    // A separator goes before every entry but the first: {a: 1, b: 2}.
    if (text.size() > 1) text += ", ";
    text += name + ": " + (secret ? std::string(kRedacted) : value);
  }
  return text + "}";
}

std::string QNDInstallationsAPIService::redactedBody(const Bytes& body) {
  if (body.empty()) return std::string();
  // A JSON body is parsed, redacted and dumped compactly; invalid UTF-8 in its strings is replaced
  // rather than throwing.
  if (auto json = platform::parseJsonText(body)) {
    redactJson(*json, 0);
    return json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Not JSON (an error page): shown as text, shortened, never interpreted.
  std::string text(body.begin(), body.begin() + static_cast<long>(std::min(body.size(), kMaxLoggedBody)));
  // Every control byte except newline becomes '?', tabs and carriage returns included.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = '?';
  return text;
}

std::string QNDInstallationsAPIService::sdkVersionValue() const {
  return std::string(kSDKVersionValuePrefix) + QNDQuendaVersion();
}

std::string QNDInstallationsAPIService::installationsURL(const std::optional<std::string>& fid,
                                                         const std::string& suffix) const {
  // For project "p", FID "f" and suffix "/authTokens:generate" this gives
  // base/v1/projects/p/installations/f/authTokens:generate. Without a FID the URL ends at
  // "installations/" and the suffix is ignored.
  std::string url = settings_.base_url + "/v1/projects/" + percentEncodedPathSegment(project_id_) + "/installations/";
  if (fid) url += percentEncodedPathSegment(*fid) + suffix;
  return url;
}

QNDHTTPRequest QNDInstallationsAPIService::requestWithURL(const std::string& url, const std::string& method,
                                                          const nlohmann::json& body,
                                                          const std::optional<std::string>& refresh_token,
                                                          const std::map<std::string, std::string>& additional_headers) const {
  QNDHTTPRequest request;
  request.url = url;
  request.method = method;
  request.setHeader("X-Vell-Api-Key", api_key_);
  request.setHeader("X-Ios-Bundle-Identifier", settings_.bundle_identifier);
  request.setHeader("Content-Type", "application/json");
  try {
    request.body = bytesOf(body.dump());
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be sent as JSON; the service answers the empty body.
  }
  // Set only for token refresh and delete, which pass the item's refresh token; register passes
  // none.
  if (refresh_token) request.setHeader("Authorization", "FIS_v2 " + *refresh_token);
  if (heartbeat_logger_) {
    // headerValue flushes the stored heartbeats, so only the first request built after they were
    // logged carries them.
    if (auto header = heartbeat_logger_->headerValue()) request.setHeader("X-quenda-client", *header);
  }
  // Extra headers are set last, after the standard ones.
  for (const auto& [name, value] : additional_headers) request.setHeader(name, value);
  return request;
}

Promise<QNDHTTPRequest> QNDInstallationsAPIService::buildRequest(std::string url, std::string method,
                                                                 nlohmann::json body,
                                                                 std::optional<std::string> refresh_token,
                                                                 std::map<std::string, std::string> additional_headers) {
  // The shared pointer keeps the service alive until the queued build runs; copies of all
  // arguments go with it.
  auto self = shared_from_this();
  return Promise<QNDHTTPRequest>::doWork(platform::globalUtilityQueue(), [=] {
    return self->requestWithURL(url, method, body, refresh_token, additional_headers);
  });
}

Promise<QNDHTTPResponse> QNDInstallationsAPIService::URLRequestPromise(const QNDHTTPRequest& request) {
  QNDLogDebug(kQNDInstallationsLogService, "I-FIS001001", "Sending request: {}, body:{}, headers: {}.", requestText(request),
              redactedBody(request.body), redactedHeaders(request.headers));
  // Bridges the session callback into a promise that always fulfills with a Result, so transport
  // failures reach the continuation as values.
  auto exchange = Promise<Result<QNDHTTPResponse>>::pending();
  session_->dataTask(request, [exchange](Result<QNDHTTPResponse> outcome) { exchange.fulfill(std::move(outcome)); });
  const std::string text = requestText(request);
  return exchange.then(defaultPromiseQueue(), [text](const Result<QNDHTTPResponse>& outcome) -> Result<QNDHTTPResponse> {
    if (!outcome.ok()) {
      QNDLogDebug(kQNDInstallationsLogService, "I-FIS001002", "Request failed: {}, error: {}.", text, outcome.error().localizedDescription());
      // Transport failures pass through unchanged, not as API errors.
      return outcome.error();
    }
    const QNDHTTPResponse& response = outcome.value();
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001003", "Request response received: {}, error: {}, body: {}.", text, "(null)",
                redactedBody(response.body));
    // Any status from 200 to 299 succeeds. A 404, for example, becomes an API error carrying the
    // URL, status, raw body and redacted text.
    if (response.status_code >= 200 && response.status_code <= 299) return response;
    const std::string body_text = redactedBody(response.body);
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001004", "Unexpected API response: {} {}, body: {}.", response.status_code,
                response.url, body_text);
    return QNDInstallationsErrorUtil::APIErrorWithHTTPResponse(response.url, response.status_code, response.body,
                                                              body_text);
  });
}

Promise<QNDHTTPResponse> QNDInstallationsAPIService::sendURLRequest(Promise<QNDHTTPRequest> request) {
  auto self = shared_from_this();
  return request.then(defaultPromiseQueue(), [self](const QNDHTTPRequest& built) {
    return self->URLRequestPromise(built).recover(
        defaultPromiseQueue(), [self, built](const QNDError& error) -> Promise<QNDHTTPResponse> {
          // Only a 500 API error is retried; all others, transport failures included, reject at
          // once.
          if (!QNDInstallationsErrorUtil::isAPIError(error, 500)) return Promise<QNDHTTPResponse>::rejected(error);
          auto retried = Promise<Empty>::pending();
          self->settings_.sleeper(kRetryDelaySeconds, [retried] { retried.fulfill(Empty{}); });
          // The second attempt has no recover, so its failure, another 500 included, reaches the
          // caller: there is one retry at most.
          return retried.then(defaultPromiseQueue(), [self, built](const Empty&) { return self->URLRequestPromise(built); });
        });
  });
}

Promise<QNDInstallationsItem> QNDInstallationsAPIService::registerInstallation(const QNDInstallationsItem& item) {
  QNDError invalid;
  // An invalid item rejects before any request is built.
  if (!item.isValid(&invalid)) return Promise<QNDInstallationsItem>::rejected(invalid);
  nlohmann::json body = {{"fid", item.quendaInstallationID},
                         {"authVersion", "FIS_v2"},
                         {"appId", item.appID},
                         {"sdkVersion", sdkVersionValue()}};
  std::map<std::string, std::string> extra;
  // Added only when the item carries a legacy default token.
  if (item.IIDDefaultToken) extra["x-goog-fis-ios-iid-migration-auth"] = *item.IIDDefaultToken;
  auto self = shared_from_this();
  auto request = buildRequest(installationsURL(std::nullopt, ""), "POST", body, std::nullopt, extra);
  return sendURLRequest(request).then(defaultPromiseQueue(), [self, item](const QNDHTTPResponse& response) {
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001005", "Parsing server response for {}.", response.url);
    // Expirations count from settings_.now at the time the answer is parsed.
    return item.registeredInstallationWithJSONData(response.body, self->settings_.now());
  });
}

Promise<QNDInstallationsItem> QNDInstallationsAPIService::refreshAuthTokenForInstallation(
    const QNDInstallationsItem& item) {
  nlohmann::json body = {{"installation", {{"sdkVersion", sdkVersionValue()}}}};
  auto self = shared_from_this();
  auto request = buildRequest(installationsURL(item.quendaInstallationID, "/authTokens:generate"), "POST", body,
                              item.refreshToken.value_or(std::string()), {});
  return sendURLRequest(request).then(
      defaultPromiseQueue(), [self, item](const QNDHTTPResponse& response) -> Result<QNDInstallationsItem> {
        QNDLogDebug(kQNDInstallationsLogService, "I-FIS001005", "Parsing server response for {}.", response.url);
        auto token = QNDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(response.body, self->settings_.now());
        if (!token.ok()) return token.error();
        // Only the auth token changes; every other field of the item is kept.
        QNDInstallationsItem updated = item;
        updated.authToken = token.value();
        return updated;
      });
}

Promise<QNDInstallationsItem> QNDInstallationsAPIService::deleteInstallation(const QNDInstallationsItem& item) {
  auto request = buildRequest(installationsURL(item.quendaInstallationID, "/"), "DELETE", nlohmann::json::object(),
                              item.refreshToken.value_or(std::string()), {});
  // The response body is ignored; success resolves to the item that was passed in.
  return sendURLRequest(request).then(defaultPromiseQueue(), [item](const QNDHTTPResponse&) { return item; });
}

}  // namespace kv::quenda
