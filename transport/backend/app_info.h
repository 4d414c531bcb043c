#pragma once

// This build's version texts, set when the program is built (KV_APP_VERSION, KV_APP_BUILD).

#include <optional>
#include <string>

namespace kv::backend {

struct AppInfo {
  std::optional<std::string> short_version;  // "0.1.0"
  std::optional<std::string> build;          // the build number as text, "57"

  static AppInfo current();
};

}  // namespace kv::backend
