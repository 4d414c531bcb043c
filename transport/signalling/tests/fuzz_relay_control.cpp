// Hostile text messages from the relay. A "joined" that reads must give at most four servers,
// each with at least one URL and only stun:, turn: or turns: URLs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/signalling/relay_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto servers = kv::signalling::readJoined(text);
  if (!servers) return 0;
  if (servers->size() > kv::signalling::kRelayServersConsidered) std::abort();
  for (const auto& server : *servers) {
    if (server.urls.empty()) std::abort();
    for (const auto& url : server.urls) {
      if (!url.starts_with("stun:") && !url.starts_with("turn:") && !url.starts_with("turns:")) std::abort();
    }
  }
  return 0;
}
