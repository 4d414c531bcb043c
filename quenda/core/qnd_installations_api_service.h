#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/promise.h"
#include "quenda/core/qnd_heartbeat_logger.h"
#include "quenda/core/qnd_installations_item.h"
#include "quenda/core/url_session.h"

namespace kv::quenda {

// The client of the installations service: registers an installation, generates auth tokens for
// it and deletes it. An answer with status 500 is tried once more after a second; any other
// failure is final. Debug logs never show the API key, refresh tokens or auth tokens.
class QNDInstallationsAPIService : public std::enable_shared_from_this<QNDInstallationsAPIService> {
 public:
  using Sleeper = std::function<void(double seconds, std::function<void()> then)>;
  using DateProvider = std::function<Date()>;

  struct Settings {
    // An HTTPS origin without a trailing slash.
    std::string base_url;
    QNDURLSessionConfiguration session;
    // Sent as "X-Ios-Bundle-Identifier".
    std::string bundle_identifier;
    // Waits before the retry of a 500 answer; the default queue's timer unless given.
    Sleeper sleeper;
    // The time an answer arrived (token expiry is counted from it); the system clock unless given.
    DateProvider now;

    // The host's service addresses and bundle identifier.
    static Settings fromHost();
  };

  static constexpr const char* kSDKVersionValuePrefix = "i:";
  static constexpr double kRetryDelaySeconds = 1.0;

  QNDInstallationsAPIService(std::string api_key, std::string project_id,
                             std::shared_ptr<QNDHeartbeatLogger> heartbeat_logger, Settings settings);

  // A registered copy of `item` (the service may assign another FID). An invalid item fails with
  // its validation error and nothing is sent.
  Promise<QNDInstallationsItem> registerInstallation(const QNDInstallationsItem& item);
  // A copy of `item` carrying a new auth token.
  Promise<QNDInstallationsItem> refreshAuthTokenForInstallation(const QNDInstallationsItem& item);
  // `item` once the service deleted it.
  Promise<QNDInstallationsItem> deleteInstallation(const QNDInstallationsItem& item);

  // The request as it is sent (built on the utility queue; flushes the heartbeats into the
  // "X-quenda-client" header).
  QNDHTTPRequest requestWithURL(const std::string& url, const std::string& method, const nlohmann::json& body,
                                const std::optional<std::string>& refresh_token,
                                const std::map<std::string, std::string>& additional_headers) const;

  // Text of a request's headers or a body for logs and error texts, with every secret replaced.
  static std::string redactedHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
  static std::string redactedBody(const Bytes& body);
  // A path segment with everything but unreserved characters percent-encoded.
  static std::string percentEncodedPathSegment(const std::string& text);

 private:
  Promise<QNDHTTPRequest> buildRequest(std::string url, std::string method, nlohmann::json body,
                                       std::optional<std::string> refresh_token,
                                       std::map<std::string, std::string> additional_headers);
  Promise<QNDHTTPResponse> sendURLRequest(Promise<QNDHTTPRequest> request);
  Promise<QNDHTTPResponse> URLRequestPromise(const QNDHTTPRequest& request);
  std::string installationsURL(const std::optional<std::string>& fid, const std::string& suffix) const;
  std::string sdkVersionValue() const;

  std::string api_key_;
  std::string project_id_;
  std::shared_ptr<QNDHeartbeatLogger> heartbeat_logger_;
  Settings settings_;
  std::shared_ptr<QNDURLSession> session_;
};

}  // namespace kv::quenda
