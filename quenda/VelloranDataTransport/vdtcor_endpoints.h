#pragma once

#include <map>
#include <optional>
#include <string>

namespace kv::quenda {

// Where each target's batches are posted, and the API key of targets 1001 to 1003. Built once,
// at first use. QUENDA_LOG_UPLOAD_URL (an https base URL) replaces the service's base, so that
// tests and the demo can point the upload at the loopback stand-in.
class VDTCOREndpoints {
 public:
  static constexpr const char* kLibraryVersion = "0.0.1";

  static const std::map<long, std::string>& uploadURLs();
  static std::optional<std::string> uploadURLForTarget(long target);
  // The URLs of the four targets under `base_url` ("<base>/v1/logs/<target name>").
  static std::map<long, std::string> uploadURLsWithBase(const std::string& base_url);
  static const std::string& FLLAndCSHAndINTAPIKey();
  // "lbt", "fll", "csh", "int", or "unknown".
  static std::string targetName(long target);
};

}  // namespace kv::quenda
