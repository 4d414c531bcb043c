// The stored cache key and settings document come from the user defaults and the network.

#include <cstddef>
#include <cstdint>

#include "quenda/QuendaSessions/settings_cache.h"
#include "quenda/QuendaSessions/settings_values.h"

// Feeds the same input to the cache-key decoder and, when it parses as JSON, through the defaults
// round trip and both value readers. Results are discarded, so only a crash or sanitizer report
// fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  const kv::Bytes bytes(data, data + size);
  std::string error;
  (void)CacheKey::decode(bytes, &error);
  // With exceptions turned off, invalid text gives a discarded value instead of throwing.
  nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded()) return 0;
  (void)jsonFromDefaultsValue(defaultsValueFromJSON(document));
  if (document.is_object() && document.contains("app_quality")) {
    (void)settingsBool(document["app_quality"], "sessions_enabled");
    (void)settingsNumber(document["app_quality"], "sampling_rate");
  }
  return 0;
}
