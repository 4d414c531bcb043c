#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::signalling {

// The route a media connection took. Telemetry keys its per-route tables by it; the host
// session shows it.
enum class NetworkRoute { local, internet, relay };

std::string_view rawValue(NetworkRoute route);
// Exact, case-sensitive match of "local", "internet" or "relay"; nothing otherwise.
std::optional<NetworkRoute> networkRouteFromRawValue(std::string_view raw);

}  // namespace kv::signalling

// Hashes as its raw value text does, so tables keyed by route agree with tables keyed by text.
template <>
struct std::hash<kv::signalling::NetworkRoute> {
  std::size_t operator()(kv::signalling::NetworkRoute route) const noexcept {
    return std::hash<std::string_view>{}(kv::signalling::rawValue(route));
  }
};
