/*
 * Builds the user-agent string from name/value components. Environment components are captured
 * once at construction, while values set later are kept separately. The joined string is cached
 * until setValue or reset clears it, and one mutex guards both the values and the cache.
 */
#include "quenda/core/qnd_user_agent.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_app_environment_util.h"

namespace kv::quenda {
namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> infoString(const char* key) {
  const auto host = QNDCurrentHostInfo();
  const auto& info = host->main_bundle.info_dictionary;
  const auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

QNDQuendaUserAgent::Components QNDQuendaUserAgent::environmentComponentsNow() {
  Components components;
  components["apple-platform"] = VULAppEnvironmentUtil::applePlatform();
  if (auto sdk = infoString("DTSDKBuild")) components["apple-sdk"] = *sdk;
  components["appstore"] = VULAppEnvironmentUtil::isFromAppStore() ? "true" : "false";
  components["deploy"] = VULAppEnvironmentUtil::deploymentType();
  if (auto device = VULAppEnvironmentUtil::deviceModel(); !device.empty()) components["device"] = device;
  components["os-version"] = VULAppEnvironmentUtil::systemVersion();
  if (auto xcode = infoString("DTXcodeBuild")) components["xcode"] = *xcode;
  return components;
}

QNDQuendaUserAgent::QNDQuendaUserAgent() : QNDQuendaUserAgent(environmentComponentsNow()) {}

QNDQuendaUserAgent::QNDQuendaUserAgent(Components environment) : environment_(std::move(environment)) {}

void QNDQuendaUserAgent::setValue(const std::string& value, const std::string& component) {
  std::lock_guard lock(mutex_);
  values_[component] = value;
  cached_.reset();
}

std::string QNDQuendaUserAgent::quendaUserAgent() {
  std::lock_guard lock(mutex_);
  if (cached_) return *cached_;
  Components merged = values_;
  // Environment components are applied last, so they override a value set under the same name;
  // setting "os-version" does not change the reported one.
  for (const auto& [name, value] : environment_) merged[name] = value;
  std::vector<std::string> pieces;
  for (const auto& [name, value] : merged) pieces.push_back(name + "/" + value);
  // Pieces sort case-insensitively, with exact comparison only to break ties, so "Zeta/1" follows
  // "apple-platform/..." instead of preceding it as plain byte order would.
  std::stable_sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
    const std::string la = lowered(a), lb = lowered(b);
    return la != lb ? la < lb : a < b;
  });
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  cached_ = joined;
  return joined;
}

void QNDQuendaUserAgent::reset() {
  std::lock_guard lock(mutex_);
  // reset copies the environment into values_ rather than clearing it, so names set by callers are
  // dropped; the environment still overrides on the next build.
  values_ = environment_;
  cached_.reset();
}

}  // namespace kv::quenda
