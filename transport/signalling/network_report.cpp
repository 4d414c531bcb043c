/*
 * Derives grades and panel texts from a report's measured fields, and converts reports to and from
 * JSON. The graded methods test in the same order: offline, then UDP, then public IPv6, then
 * mapping. So an offline report never reads as blocked, and a public IPv6 address outweighs a
 * varying IPv4 mapping. Comparisons use exact text, so an unknown value falls through to the last
 * branch.
 */
#include "transport/signalling/network_report.h"

#include <functional>

#include "core/hash_combine.h"

namespace kv::signalling {
namespace {


}  // namespace

// For example, wifi with UDP reachable, no public IPv6 and "varies" is strict. The same report
// with "unknown" is good.
DirectOutlook NetworkReport::outlook() const {
  if (interface == "offline") return DirectOutlook::offline;
  if (!udp_reachable) return DirectOutlook::blocked;
  if (has_public_ipv6) return DirectOutlook::good;
  if (ipv4_mapping == "varies") return DirectOutlook::strict;
  return DirectOutlook::good;
}

std::string NetworkReport::network_noun() const {
  if (interface == "wifi") return std::string(kWiFi) + " network";
  if (interface == "cellular") return "mobile data network";
  if (interface == "wired") return "wired network";
  return "network";
}

std::string NetworkReport::interface_label() const {
  if (interface == "wifi") return kWiFi;
  if (interface == "cellular") return "Mobile data";
  if (interface == "wired") return "Wired";
  if (interface == "offline") return "Offline";
  return "Other network";
}

std::string NetworkReport::status_label() const {
  if (interface == "offline") return "Offline";
  if (!udp_reachable) return "UDP blocked";
  if (!has_public_ipv6 && ipv4_mapping == "varies") return "Strict network";
  return "Network OK";
}

NetworkReport::Verdict NetworkReport::verdict() const {
  if (interface == "offline") {
    return {"No internet connection", std::string("Connect to ") + kWiFi + " or mobile data, then check again."};
  }
  if (!udp_reachable) {
    return {"Direct connections won't work here",
            "This " + network_noun() + " blocks UDP, the kind of traffic Kestrelvane needs for a direct connection."};
  }
  if (has_public_ipv6) {
    return {"Direct connections should work here",
            "This network has IPv6 and lets Kestrelvane connect straight to your other devices."};
  }
  if (ipv4_mapping != "varies") {
    return {"Direct connections should work here", "This network lets Kestrelvane connect straight to your other devices."};
  }
  return {"Direct connections may not work here",
          "This " + network_noun() +
              " uses strict NAT. It can connect directly to most home networks, but not to another strict network."};
}

// At most one row has is_limit set. Offline marks only Connection, blocked UDP marks only UDP, and
// a strict network marks only NAT. IPv6 never limits.
std::vector<NetworkReport::Fact> NetworkReport::facts() const {
  const bool offline = interface == "offline";
  // "unknown" or any other text shows as "Not measured".
  std::string nat = "Not measured";
  if (ipv4_mapping == "stable") nat = "Standard";
  if (ipv4_mapping == "varies") nat = "Strict";
  return {
      {"Connection", interface_label(), offline},
      {"UDP", udp_reachable ? "Allowed" : "Blocked", !udp_reachable && !offline},
      {"IPv6", has_public_ipv6 ? "Available" : "Not available", false},
      {"NAT", nat, !offline && udp_reachable && !has_public_ipv6 && ipv4_mapping == "varies"},
  };
}

core::Json NetworkReport::toJson() const {
  return core::JsonObjectWriter()
      .field("interface", interface)
      .field("udp_reachable", udp_reachable)
      .field("has_public_ipv6", has_public_ipv6)
      .field("ipv4_mapping", ipv4_mapping)
      .field("device", device)
      .take();
}

// A missing "device" key leaves device empty rather than failing. The four required values are
// taken without checking them against the listed values.
NetworkReport NetworkReport::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  NetworkReport report;
  report.interface = reader.required<std::string>("interface");
  report.udp_reachable = reader.required<bool>("udp_reachable");
  report.has_public_ipv6 = reader.required<bool>("has_public_ipv6");
  report.ipv4_mapping = reader.required<std::string>("ipv4_mapping");
  report.device = reader.optional<std::string>("device");
  return report;
}

// The presence flag is hashed before the device text, so a report without a device hashes apart
// from one that has it. This keeps the hash consistent with operator==, which compares every
// field.
std::size_t hashValue(const NetworkReport& report) {
  std::size_t seed = 0;
  core::hashCombine(seed, report.interface);
  core::hashCombine(seed, report.udp_reachable);
  core::hashCombine(seed, report.has_public_ipv6);
  core::hashCombine(seed, report.ipv4_mapping);
  core::hashCombine(seed, report.device.has_value());
  if (report.device) core::hashCombine(seed, *report.device);
  return seed;
}

}  // namespace kv::signalling
