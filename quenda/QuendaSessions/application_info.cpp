/*
 * Gathers the application and device facts that session events and settings downloads report.
 * ApplicationInfo holds four things: the app id, a network source, a map of environment variables
 * and the bundle's Info dictionary. current() fills the map from the live process environment and
 * takes the dictionary from the host info. The version and device getters each ask a core utility
 * directly, except the two build versions, which are read from the dictionary. environment() is
 * the only getter that interprets the environment map.
 */
#include "quenda/QuendaSessions/application_info.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/vul_app_environment_util.h"

extern char** environ;

namespace kv::quenda {
namespace {

// Empty in three cases: the dictionary is not an object (for example JSON null), the key is
// missing, or its value is not a string. A CFBundleVersion stored as the number 42 gives "".
std::string infoString(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return {};
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

int NetworkInfo::networkType() const { return VULNetworkInfo::getNetworkType(); }
std::string NetworkInfo::mobileSubtype() const { return VULNetworkInfo::getNetworkRadioType(); }

// A null networkInfo is replaced by a fresh NetworkInfo. This keeps networkInfo(), which
// dereferences the pointer without a check, always pointing at an object.
ApplicationInfo::ApplicationInfo(std::string appID, std::shared_ptr<NetworkInfoProtocol> networkInfo,
                                 std::map<std::string, std::string> envParams, nlohmann::json infoDict)
    : appID_(std::move(appID)),
      networkInfo_(networkInfo ? std::move(networkInfo) : std::make_shared<NetworkInfo>()),
      envParams_(std::move(envParams)),
      infoDict_(std::move(infoDict)) {}

std::shared_ptr<ApplicationInfo> ApplicationInfo::current(const std::string& appID) {
  std::map<std::string, std::string> environment;
  // Walks the null-terminated environ array. Testing `entry` first also copes with a null environ,
  // which gives an empty map.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Entries without '=' are
    // skipped, and emplace keeps the first of two entries with the same name.
    if (equals) environment.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
  }
  return std::make_shared<ApplicationInfo>(appID, std::make_shared<NetworkInfo>(), std::move(environment),
                                           QNDCurrentHostInfo()->main_bundle.info_dictionary);
}

std::string ApplicationInfo::sdkVersion() const { return QNDQuendaVersion(); }
std::string ApplicationInfo::osVersion() const { return VULAppEnvironmentUtil::systemVersion(); }
std::string ApplicationInfo::deviceModel() const { return VULAppEnvironmentUtil::deviceSimulatorModel(); }
std::string ApplicationInfo::devicePlatform() const { return VULAppEnvironmentUtil::appleDevicePlatform(); }
std::string ApplicationInfo::appBuildVersion() const { return infoString(infoDict_, "CFBundleVersion"); }
std::string ApplicationInfo::appDisplayVersion() const { return infoString(infoDict_, "CFBundleShortVersionString"); }

SessionsRunEnvironment ApplicationInfo::environment() const {
  const auto found = envParams_.find("QuendaSessionsRunEnvironment");
  if (found == envParams_.end()) return SessionsRunEnvironment::Prod;
  // Trims surrounding whitespace and lower-cases the value before comparing. " Staging\n" becomes
  // "staging", which gives Staging; an unset or unrecognised value gives Prod.
  std::string value = found->second;
  // Characters go through unsigned char so that bytes above 127 are valid arguments to isspace and
  // tolower.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value == "staging") return SessionsRunEnvironment::Staging;
  if (value == "autopush") return SessionsRunEnvironment::Autopush;
  return SessionsRunEnvironment::Prod;
}

nlohmann::json ApplicationInfo::infoDictionary() const {
  // A null or non-object dictionary comes back as an empty object, so callers can always look up
  // keys.
  return infoDict_.is_object() ? infoDict_ : nlohmann::json::object();
}

Date SystemTime::now() const {
  using namespace std::chrono;
  // Wall-clock seconds since the Unix epoch as a double, fraction of a second kept.
  return Date::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

}  // namespace kv::quenda
