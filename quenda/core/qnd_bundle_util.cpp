/*
 * Answers where resources and URL schemes come from: the main bundle, then the SDK bundle when the
 * host names one, searched in that order so the first match wins.
 */
#include "quenda/core/qnd_bundle_util.h"

#include <system_error>

namespace kv::quenda {

std::vector<QNDBundle> QNDBundleUtil::relevantBundles() {
  const auto host = QNDCurrentHostInfo();
  std::vector<QNDBundle> bundles{host->main_bundle};
  if (host->sdk_bundle) bundles.push_back(*host->sdk_bundle);
  return bundles;
}

std::optional<std::filesystem::path> QNDBundleUtil::optionsDictionaryPathWithResourceName(
    const std::string& name, const std::string& type, const std::vector<QNDBundle>& bundles) {
  // A resource name is one file name, never a path.
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) return std::nullopt;
  // An empty type means the name is used as is; "Config" with "plist" gives "Config.plist".
  const std::string file = type.empty() ? name : name + "." + type;
  for (const auto& bundle : bundles) {
    if (bundle.resources_directory.empty()) continue;
    const auto path = bundle.resources_directory / file;
    // The error_code overload keeps a failed check from throwing; such a path counts as not found
    // and the next bundle is tried.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> QNDBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  for (const auto& bundle : relevantBundles()) {
    const auto types = bundle.info_dictionary.find("CFBundleURLTypes");
    // Entries of the wrong kind are skipped without a log; schemes are collected in bundle order,
    // with duplicates included.
    if (types == bundle.info_dictionary.end() || !types->is_array()) continue;
    for (const auto& entry : *types) {
      if (!entry.is_object()) continue;
      const auto list = entry.find("CFBundleURLSchemes");
      if (list == entry.end() || !list->is_array()) continue;
      for (const auto& scheme : *list)
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
    }
  }
  return schemes;
}

bool QNDBundleUtil::hasBundleIdentifierPrefix(const std::string& prefix, const std::vector<QNDBundle>& bundles) {
  for (const auto& bundle : bundles) {
    // This is a prefix test at position 0; an empty prefix matches any bundle, and an empty list
    // matches none.
    if (bundle.bundle_identifier.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string QNDBundleUtil::bundleIdentifierByRemovingLastPartFrom(const std::string& identifier) {
  const auto dot = identifier.rfind('.');
  // An identifier with no dot, such as "com", gives an empty string.
  if (dot == std::string::npos) return std::string();
  return identifier.substr(0, dot);
}

}  // namespace kv::quenda
