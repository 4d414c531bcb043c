#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/secret_store.h"

namespace kv::quenda {

// What an application bundle tells about itself: its identifier, where its resources are (the
// options file is looked up there) and its Info keys (strings, numbers, booleans, arrays and
// dictionaries, as a JSON object).
struct QNDBundle {
  std::string bundle_identifier;
  std::filesystem::path resources_directory;
  nlohmann::json info_dictionary = nlohmann::json::object();
};

// Addresses of the services the stack talks to. Defaults are the production ones; the variables
// QUENDA_INSTALLATIONS_URL and QUENDA_CA_FILE override them (tests and the demo point them at
// the loopback stand-in).
struct QNDServiceEndpoints {
  static constexpr const char* kDefaultInstallationsBaseURL = "https://installations.quendaapis.com";

  std::string installations_base_url = kDefaultInstallationsBaseURL;
  // A PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // Per request, connection included.
  double request_timeout_seconds = 60;

  static QNDServiceEndpoints fromEnvironment();
};

// Everything the host application supplies that a macOS bundle and process would have given
// the stack: the main bundle (and the SDK's own, when separate), the process arguments, the
// directories, the settings and secret stores, and the service addresses. Set once before
// configuring; read from any thread.
struct QNDHostInfo {
  QNDBundle main_bundle;
  std::optional<QNDBundle> sdk_bundle;
  // Where the App Store receipt would be; only its last path component is looked at.
  std::optional<std::string> app_store_receipt_url;
  std::vector<std::string> arguments;
  // The user's application-support directory; empty when there is none (nothing is persisted).
  std::filesystem::path application_support_directory;
  // Both must outlive the stack (normally the process's own stores).
  platform::Defaults* standard_defaults = nullptr;
  platform::SecretStore* secret_store = nullptr;
  QNDServiceEndpoints endpoints = QNDServiceEndpoints::fromEnvironment();

  // $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
  static std::filesystem::path defaultApplicationSupportDirectory();
};

// Replaces the host information; later readers see the new one.
void QNDSetHostInfo(QNDHostInfo info);
// The current host information (an empty one until set).
std::shared_ptr<const QNDHostInfo> QNDCurrentHostInfo();

}  // namespace kv::quenda
