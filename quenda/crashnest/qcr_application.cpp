#include "quenda/crashnest/qcr_application.h"

#include <algorithm>
#include <system_error>

#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_app_environment_util.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace {

std::optional<std::string> infoString(const char* key) {
  const auto host = QNDCurrentHostInfo();
  const nlohmann::json& info = host->main_bundle.info_dictionary;
  if (!info.is_object()) return std::nullopt;
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string QCRApplicationGetBundleIdentifier() {
  std::string identifier = QNDCurrentHostInfo()->main_bundle.bundle_identifier;
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::string QCRApplicationGetSDKBundleID() { return "com.velloran.quenda.crashnest." + QCRApplicationGetPlatform(); }

std::string QCRApplicationGetPlatform() { return "mac"; }

std::string QCRApplicationGetQuendaPlatform() { return VULAppEnvironmentUtil::applePlatform(); }

std::optional<std::string> QCRApplicationGetBundleVersion() { return infoString("CFBundleVersion"); }

std::optional<std::string> QCRApplicationGetShortBundleVersion() { return infoString("CFBundleShortVersionString"); }

std::optional<std::string> QCRApplicationGetName() {
  if (auto name = infoString("CFBundleDisplayName")) return name;
  if (auto name = infoString("CFBundleName")) return name;
  return QCRApplicationGetBundleVersion();
}

bool QCRApplicationHasAppStoreReceipt() {
  const auto host = QNDCurrentHostInfo();
  if (!host->app_store_receipt_url || host->app_store_receipt_url->empty()) return false;
  std::string path = *host->app_store_receipt_url;
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int QCRApplicationInstallationSource() { return QCRApplicationHasAppStoreReceipt() ? 4 : 1; }

std::optional<std::string> QCRApplicationExtensionPointIdentifier() {
  const auto host = QNDCurrentHostInfo();
  const nlohmann::json& info = host->main_bundle.info_dictionary;
  if (!info.is_object()) return std::nullopt;
  const auto extension = info.find("NSExtension");
  if (extension == info.end()) return std::nullopt;
  if (!extension->is_object()) {
    QCRSDKLogWarn("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const auto identifier = extension->find("NSExtensionPointIdentifier");
  if (identifier == extension->end()) return std::nullopt;
  if (!identifier->is_string()) {
    QCRSDKLogWarn("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return identifier->get<std::string>();
}

QCRApplicationActivityToken QCRApplicationBeginActivity(std::uint64_t options, const std::string& reason) {
  return QCRApplicationActivityToken{options, reason};
}

void QCRApplicationEndActivity(const QCRApplicationActivityToken&) {}

void QCRApplicationActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block) {
  const QCRApplicationActivityToken activity = QCRApplicationBeginActivity(options, reason);
  if (block) block();
  QCRApplicationEndActivity(activity);
}

}  // namespace kv::quenda
