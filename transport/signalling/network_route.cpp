/*
 * Converts each route to its wire text and back; parsing compares against every rawValue result,
 * so the two functions always agree.
 */
#include "transport/signalling/network_route.h"

namespace kv::signalling {

std::string_view rawValue(NetworkRoute route) {
  switch (route) {
    case NetworkRoute::local:
      return "local";
    case NetworkRoute::internet:
      return "internet";
    case NetworkRoute::relay:
      return "relay";
  }
  // Only a value outside the three enumerators gets here, and it reads as "local".
  return "local";
}

std::optional<NetworkRoute> networkRouteFromRawValue(std::string_view raw) {
  for (const NetworkRoute route : {NetworkRoute::local, NetworkRoute::internet, NetworkRoute::relay}) {
    if (rawValue(route) == raw) return route;
  }
  return std::nullopt;
}

}  // namespace kv::signalling
