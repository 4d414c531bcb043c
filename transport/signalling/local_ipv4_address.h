#pragma once

// The address this machine puts into a pairing invitation: its IPv4 address on the local
// network.
//
// An address qualifies when it is IPv4 on an interface that is up and not loopback, whose name
// is that of a physical network interface or a bridge: "en*" (enp3s0, eno1, ens33, and the
// usual names elsewhere), "eth*", "wl*" (Wi-Fi), "br*" and "bridge*". Tunnels, VPNs, virtual
// Ethernet pairs ("veth*"), container and VM networks ("docker*", "br-*", "virbr*") never
// qualify.
// Preference: an Ethernet or Wi-Fi interface with a routable address, then one with a
// link-local (169.254/16) address, then a bridge with a routable address, then a bridge with a
// link-local one; ties go to the interface name in byte order, then to enumeration order.

#include <string>
#include <vector>

namespace kv::signalling {

struct InterfaceAddress {
  std::string name;
  std::string address;  // numeric text
  bool is_ipv4 = false;
  bool is_up = false;
  bool is_loopback = false;
};

// The choice among the machine's addresses as enumerated; nothing qualifies: empty text.
std::string chooseLocalIPv4Address(const std::vector<InterfaceAddress>& interfaces);

// The choice among this machine's addresses. Throws TransportError unavailable when none
// qualifies or the addresses cannot be enumerated.
std::string preferredLocalIPv4Address();

}  // namespace kv::signalling
