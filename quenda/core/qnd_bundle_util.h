#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenda/core/qnd_host_info.h"

namespace kv::quenda {

// Questions about the host's bundles.
class QNDBundleUtil {
 public:
  // The main bundle, then the SDK's own bundle when the host named one.
  static std::vector<QNDBundle> relevantBundles();
  // The first bundle, in order, whose resources hold "<name>.<type>".
  static std::optional<std::filesystem::path> optionsDictionaryPathWithResourceName(
      const std::string& name, const std::string& type, const std::vector<QNDBundle>& bundles);
  // Every "CFBundleURLSchemes" entry of every "CFBundleURLTypes" entry of the bundles' Info.
  static std::vector<std::string> relevantURLSchemes();
  static bool hasBundleIdentifierPrefix(const std::string& prefix, const std::vector<QNDBundle>& bundles);
  // Drops the last "."-separated part ("a.b.c" gives "a.b").
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& identifier);
};

}  // namespace kv::quenda
