#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/core/url_session.h"

namespace kv::quenda {

// Why a settings download failed.
struct SettingsDownloaderError {
  enum class Kind { URLError, URLSessionError, JSONParseError, InstallationIDError };
  Kind kind;
  std::string message;

  // The case and its message, e.g. "JSONParseError(Failed to parse JSON to dictionary)".
  std::string description() const;
};

class SettingsDownloadClient {
 public:
  using Completion = std::function<void(std::optional<nlohmann::json> document,
                                        std::optional<SettingsDownloaderError> error)>;
  virtual ~SettingsDownloadClient() = default;
  virtual void download(Completion completion) = 0;
};

// GET <settings host>/spi/v2/platforms/<platform>/vmp/<app ID>/settings?build_version=..&
// display_version=.. with the installation identity. Only a 2xx answer whose body is a JSON
// object is a document; anything else is an error.
class SettingsDownloader : public SettingsDownloadClient {
 public:
  struct Configuration {
    std::string base_url;  // "https://host[:port][/prefix]"
    QNDURLSessionConfiguration session;
    // The service's host; QUENDA_SETTINGS_URL (https) replaces it, QUENDA_CA_FILE its authorities.
    static Configuration standard();
  };

  SettingsDownloader(std::shared_ptr<ApplicationInfoProtocol> appInfo, std::shared_ptr<InstallationsProtocol> installations,
                     Configuration configuration);

  void download(Completion completion) override;
  // Nothing when the parts make no URL.
  std::optional<std::string> settingsURL() const;

 private:
  std::shared_ptr<ApplicationInfoProtocol> appInfo_;
  std::shared_ptr<InstallationsProtocol> installations_;
  Configuration configuration_;
  std::shared_ptr<QNDURLSession> session_;
};

}  // namespace kv::quenda
