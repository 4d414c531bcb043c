#include "transport/signalling/local_ipv4_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

bool isPrimaryName(const std::string& name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

// "br-<id>" is how container engines name their private networks; those are never the LAN.
bool isBridgeName(const std::string& name) { return name.starts_with("br") && !name.starts_with("br-"); }

int rank(const InterfaceAddress& entry) {
  const bool link_local = entry.address.starts_with("169.254.");
  if (isPrimaryName(entry.name)) return link_local ? 1 : 0;
  return link_local ? 3 : 2;
}

}  // namespace

std::string chooseLocalIPv4Address(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<const InterfaceAddress*> kept;
  for (const auto& entry : interfaces) {
    if (!entry.is_ipv4 || !entry.is_up || entry.is_loopback || entry.address.empty()) continue;
    if (!isPrimaryName(entry.name) && !isBridgeName(entry.name)) continue;
    kept.push_back(&entry);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const InterfaceAddress* a, const InterfaceAddress* b) {
    const int ra = rank(*a);
    const int rb = rank(*b);
    if (ra != rb) return ra < rb;
    return a->name < b->name;
  });
  return kept.empty() ? std::string() : kept.front()->address;
}

std::string preferredLocalIPv4Address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || !list) throw TransportError::unavailable();
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name || entry->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    interfaces.push_back(InterfaceAddress{entry->ifa_name, host, true, (entry->ifa_flags & IFF_UP) != 0,
                                          (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  std::string address = chooseLocalIPv4Address(interfaces);
  if (address.empty()) throw TransportError::unavailable();
  return address;
}

}  // namespace kv::signalling
