/*
 * Sends one GET for the sessions settings and reports either a JSON object or a typed error to the
 * caller. Configuration::standard() picks the base address, either the default or an https
 * override from the environment, and sets the session's CA file and timeout. download() first
 * builds the URL with settingsURL(). It then fetches the installation identity synchronously and
 * only after that starts the asynchronous data task. Each path through download() hands exactly
 * one result to its completion.
 */
#include "quenda/QuendaSessions/settings_downloader.h"


#include <cstdlib>

#include <fmt/format.h>

#include "platform/json_text.h"
#include "quenda/QuendaSessions/qndses_nanopb.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/vul_app_environment_util.h"

namespace kv::quenda {
namespace {

constexpr const char* kDefaultSettingsBase = "https://settings.crashnest.quendaapis.com";

// Percent-encoding of everything but the unreserved characters (and, in paths, ":" and "@").
std::string escape(const std::string& text, bool in_path) {
  // Each byte that is not unreserved becomes %XX. For example, "1.2 (3)" outside a path becomes
  // "1.2%20%283%29", and in a path "a:b@c" stays as it is.
  std::string out;
  for (unsigned char c : text) {
    // The test works on single bytes, so a multi-byte UTF-8 character turns into several %XX
    // groups.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || (in_path && (c == ':' || c == '@'));
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string SettingsDownloaderError::description() const {
  // The preset name covers a kind value that matches no case.
  const char* name = "URLError";
  switch (kind) {
    case Kind::URLError: name = "URLError"; break;
    case Kind::URLSessionError: name = "URLSessionError"; break;
    case Kind::JSONParseError: name = "JSONParseError"; break;
    case Kind::InstallationIDError: name = "InstallationIDError"; break;
  }
  return std::string(name) + "(" + message + ")";
}

SettingsDownloader::Configuration SettingsDownloader::Configuration::standard() {
  Configuration configuration;
  const char* override_base = std::getenv("QUENDA_SETTINGS_URL");
  configuration.base_url = override_base && std::string(override_base).rfind("https://", 0) == 0
                               ? std::string(override_base)
                               : std::string(kDefaultSettingsBase);
  configuration.session.ca_file = QNDCurrentHostInfo()->endpoints.ca_file;
  configuration.session.timeout_seconds = 60;
  return configuration;
}

// session_ is built from configuration_.session, which works only because configuration_ is
// declared, and so initialized, before session_.
SettingsDownloader::SettingsDownloader(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                                       std::shared_ptr<InstallationsProtocol> installations,
                                       Configuration configuration)
    : appInfo_(std::move(appInfo)),
      installations_(std::move(installations)),
      configuration_(std::move(configuration)),
      session_(std::make_shared<QNDURLSession>(configuration_.session)) {}

std::optional<std::string> SettingsDownloader::settingsURL() const {
  std::string base = configuration_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) != 0 || base.size() <= 8 || appInfo_->appID().empty()) return std::nullopt;
  return base + "/spi/v2/platforms/" + escape(appInfo_->devicePlatform(), true) + "/vmp/" +
         escape(appInfo_->appID(), true) + "/settings?build_version=" + escape(appInfo_->appBuildVersion(), false) +
         "&display_version=" + escape(appInfo_->appDisplayVersion(), false);
}

void SettingsDownloader::download(Completion completion) {
  std::optional<std::string> url = settingsURL();
  if (!url) {
    completion(std::nullopt, SettingsDownloaderError{SettingsDownloaderError::Kind::URLError, "Invalid URL"});
    return;
  }
  // This call blocks until the identity arrives, fails or times out. The request is only built
  // once the identity is known.
  InstallationIdentityResult identity = fetchInstallationIdAndToken(*installations_);
  if (!identity.identity) {
    // A timeout gets its own message. Otherwise the installations error supplies the text.
    const std::string why = identity.timedOut ? std::string("Timed out while waiting for the installation ID.")
                                              : identity.error->localizedDescription();
    completion(std::nullopt, SettingsDownloaderError{SettingsDownloaderError::Kind::InstallationIDError, why});
    return;
  }
  QNDHTTPRequest request;
  request.url = *url;
  request.method = "GET";
  request.setHeader("Accept", "application/json");
  request.setHeader("X-Crashnest-Installation-ID", identity.identity->installationID);
  request.setHeader("X-Crashnest-Device-Model", VULAppEnvironmentUtil::deviceModel());
  // If the sysctl entry is missing, the header is still sent, with an empty value.
  request.setHeader("X-Crashnest-OS-Build-Version", QNDSESGetSysctlEntry("kernel.version").value_or(std::string()));
  request.setHeader("X-Crashnest-OS-Display-Version", appInfo_->osVersion());
  request.setHeader("X-Crashnest-API-Client-Version", QNDQuendaVersion());
  // The completion is moved into the callback, so it runs when the task finishes rather than
  // before download() returns.
  session_->dataTask(std::move(request), [completion = std::move(completion)](Result<QNDHTTPResponse> outcome) {
    if (!outcome.ok()) {
      completion(std::nullopt, SettingsDownloaderError{SettingsDownloaderError::Kind::URLSessionError,
                                                       outcome.error().localizedDescription()});
      return;
    }
    const QNDHTTPResponse& response = outcome.value();
    // Bodies of non-2xx answers are never parsed, so a JSON error body cannot be taken for
    // settings.
    if (response.status_code < 200 || response.status_code > 299) {
      // An error page is no settings document, however it is written.
      completion(std::nullopt, SettingsDownloaderError{SettingsDownloaderError::Kind::URLSessionError,
                                                       fmt::format("The settings request failed with HTTP status {}",
                                                                   response.status_code)});
      return;
    }
    std::optional<nlohmann::json> document = platform::parseJsonText(response.body);
    // A body that parses to an array or a scalar is reported as a parse error, just like invalid
    // text.
    if (!document || !document->is_object()) {
      completion(std::nullopt,
                 SettingsDownloaderError{SettingsDownloaderError::Kind::JSONParseError, "Failed to parse JSON to dictionary"});
      return;
    }
    completion(std::move(*document), std::nullopt);
  });
}

}  // namespace kv::quenda
