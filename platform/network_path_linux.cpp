#include "platform/network_path_linux.h"

// <net/if.h> before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace kv::platform {
namespace {

struct DefaultRoute {
  std::uint32_t metric = std::numeric_limits<std::uint32_t>::max();
  int interface_index = 0;
};

// Dumps the routes of one family and keeps the default route with the lowest metric.
std::optional<DefaultRoute> bestDefaultRoute(unsigned char family) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct timeval timeout {1, 0};  // the kernel answers at once; never hang on a broken socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  std::optional<DefaultRoute> best;
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received <= 0) return best;
    auto length = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return best;
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      std::uint32_t table = route->rtm_table;
      DefaultRoute candidate;
      candidate.metric = 0;
      int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
           attribute = RTA_NEXT(attribute, attributes_length)) {
        switch (attribute->rta_type) {
          case RTA_OIF:
            std::memcpy(&candidate.interface_index, RTA_DATA(attribute), sizeof(int));
            break;
          case RTA_PRIORITY:
            std::memcpy(&candidate.metric, RTA_DATA(attribute), sizeof(std::uint32_t));
            break;
          case RTA_TABLE:
            std::memcpy(&table, RTA_DATA(attribute), sizeof(std::uint32_t));
            break;
          case RTA_MULTIPATH:
            if (candidate.interface_index == 0 && RTA_PAYLOAD(attribute) >= sizeof(rtnexthop)) {
              candidate.interface_index = static_cast<const rtnexthop*>(RTA_DATA(attribute))->rtnh_ifindex;
            }
            break;
          default:
            break;
        }
      }
      if (table != RT_TABLE_MAIN || candidate.interface_index <= 0) continue;
      if (!best || candidate.metric < best->metric) best = candidate;
    }
  }
}

std::optional<std::string> readFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string ueventValue(const std::filesystem::path& interface_dir, std::string_view key) {
  std::ifstream in(interface_dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> defaultRouteInterface() {
  for (const unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
    if (const auto route = bestDefaultRoute(family)) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(static_cast<unsigned>(route->interface_index), name)) return std::string(name);
    }
  }
  return std::nullopt;
}

NetworkPathLinux::NetworkPathLinux() : NetworkPathLinux("/sys/class/net", &defaultRouteInterface) {}

NetworkPathLinux::NetworkPathLinux(std::string sysfs_net_root, RouteLookup default_route_interface)
    : sysfs_net_root_(std::move(sysfs_net_root)), default_route_interface_(std::move(default_route_interface)) {}

NetworkPathStatus NetworkPathLinux::current() const {
  NetworkPathStatus status;
  const auto name = default_route_interface_ ? default_route_interface_() : std::nullopt;
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") return status;

  const std::filesystem::path dir = std::filesystem::path(sysfs_net_root_) / *name;
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return status;

  // Administratively up, and not known to be without a carrier ("unknown" is what tunnels and
  // many virtual interfaces report while they work).
  unsigned long flags = 0;
  if (const auto text = readFirstLine(dir / "flags")) flags = std::strtoul(text->c_str(), nullptr, 0);
  if ((flags & IFF_UP) == 0) return status;
  const std::string operstate = readFirstLine(dir / "operstate").value_or("unknown");
  if (operstate == "down" || operstate == "lowerlayerdown" || operstate == "notpresent") return status;

  status.satisfied = true;
  status.interface_name = *name;

  const std::string devtype = ueventValue(dir, "DEVTYPE");
  long type = 0;
  if (const auto text = readFirstLine(dir / "type")) type = std::strtol(text->c_str(), nullptr, 10);

  if (devtype == "wlan" || std::filesystem::exists(dir / "wireless", error) ||
      std::filesystem::exists(dir / "phy80211", error)) {
    status.uses_wifi = true;
  } else if (devtype == "wwan" || type == ARPHRD_RAWIP || name->starts_with("wwan")) {
    status.uses_cellular = true;
  } else if (type == ARPHRD_ETHER) {
    status.uses_wired = true;
  }
  return status;
}

}  // namespace kv::platform
