#pragma once

// The default path from the kernel's routing table (rtnetlink), and the interface kind from
// sysfs: a wireless interface is Wi-Fi, a WWAN or raw-IP modem interface is cellular, any
// other Ethernet-type interface (including bridges and virtual Ethernet pairs) is wired.

#include <functional>
#include <optional>
#include <string>

#include "platform/network_path.h"

namespace kv::platform {

class NetworkPathLinux : public NetworkPath {
 public:
  // Finds the name of the interface that carries the default route, if any.
  using RouteLookup = std::function<std::optional<std::string>()>;

  // The real machine: rtnetlink and /sys/class/net.
  NetworkPathLinux();
  // For tests: another sysfs directory and route source.
  NetworkPathLinux(std::string sysfs_net_root, RouteLookup default_route_interface);

  NetworkPathStatus current() const override;

 private:
  std::string sysfs_net_root_;
  RouteLookup default_route_interface_;
};

// The interface of the best default route in the main table: IPv4 first, then IPv6; among
// several, the lowest metric. Nothing when there is no default route or the kernel cannot be
// asked.
std::optional<std::string> defaultRouteInterface();

}  // namespace kv::platform
