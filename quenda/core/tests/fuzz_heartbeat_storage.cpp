// The stored heartbeat bundle and the header value are read back from bytes that may be corrupt.
// A bundle that decodes must take new heartbeats and flushes without touching memory it does
// not own, whatever its capacity and tail index say.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quenda/core/heartbeats_bundle.h"
#include "quenda/core/heartbeats_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kv::quenda::HeartbeatsPayload::fromHeaderValue(text);
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  auto bundle = kv::quenda::HeartbeatsBundle::fromJson(json);
  if (!bundle) return 0;
  (void)bundle->makePayload().headerValue();
  (void)bundle->takeHeartbeat(kv::Date{0});
  bundle->add(kv::quenda::Heartbeat{"agent", kv::Date{86400}, 0, {kv::quenda::TimePeriod::daily}});
  (void)bundle->toJson().dump();
  return 0;
}
