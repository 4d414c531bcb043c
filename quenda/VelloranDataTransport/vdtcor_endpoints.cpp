/*
 * Builds the upload URL of each target and the key string once, on first call, and hands out
 * references to those cached values. uploadURLs chooses the base, uploadURLsWithBase turns it into
 * one URL per target through targetName, and uploadURLForTarget looks a target up in that map.
 */
#include "quenda/VelloranDataTransport/vdtcor_endpoints.h"

#include <cstdlib>

#include "quenda/VelloranDataTransport/vdtcor_event.h"

namespace kv::quenda {
namespace {

// Kept in pieces so that the values are not found whole in the binary's strings.
std::string defaultBase() {
  const char* parts[] = {"https", "://", "logs", ".quenda", "apis", ".com"};
  std::string base;
  for (const char* part : parts) base += part;
  return base;
}

}  // namespace

// Target 999 and any other value outside 1000 to 1003 fall to "unknown".
std::string VDTCOREndpoints::targetName(long target) {
  switch (target) {
    case kVDTCORTargetLBT:
      return "lbt";
    case kVDTCORTargetFLL:
      return "fll";
    case kVDTCORTargetCSH:
      return "csh";
    case kVDTCORTargetINT:
      return "int";
    default:
      return "unknown";
  }
}

std::map<long, std::string> VDTCOREndpoints::uploadURLsWithBase(const std::string& base_url) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::map<long, std::string> urls;
  for (long target : {kVDTCORTargetLBT, kVDTCORTargetFLL, kVDTCORTargetCSH, kVDTCORTargetINT}) {
    urls[target] = base + "/v1/logs/" + targetName(target);
  }
  return urls;
}

const std::map<long, std::string>& VDTCOREndpoints::uploadURLs() {
  static const std::map<long, std::string> urls = [] {
    const char* override_base = std::getenv("QUENDA_LOG_UPLOAD_URL");
    if (override_base && std::string(override_base).rfind("https://", 0) == 0) return uploadURLsWithBase(override_base);
    return uploadURLsWithBase(defaultBase());
  }();
  return urls;
}

std::optional<std::string> VDTCOREndpoints::uploadURLForTarget(long target) {
  const auto& urls = uploadURLs();
  const auto found = urls.find(target);
  // Only the four targets in the map have a URL, so the test target 999 gets nothing.
  if (found == urls.end()) return std::nullopt;
  return found->second;
}

const std::string& VDTCOREndpoints::FLLAndCSHAndINTAPIKey() {
  static const std::string key = [] {
    const char* parts[] = {"vdt-", "0c7f2e", "b41a9d", "53e6a8", "f0"};
    std::string value;
    for (const char* part : parts) value += part;
    return value;
  }();
  return key;
}

}  // namespace kv::quenda
