/*
 * Turns this end's and the other end's network reports into a likely, unlikely or unknown verdict
 * on a direct connection, and into one sentence naming the side at fault. problem() tests, in
 * order, local offline, local UDP blocked, remote UDP blocked, then both strict; the first match
 * wins. is_host picks the wording for the Mac or for the viewer.
 */
#include "transport/signalling/network_diagnosis.h"

namespace kv::signalling {
namespace {

bool isOffline(const NetworkReport& report) { return report.interface == "offline"; }

}  // namespace

// With both reports, either side offline or blocked gives false, both strict gives false, and
// anything else gives true. With only a local report, good gives nothing because the other side
// decides; any other grade gives false.
std::optional<bool> NetworkDiagnosis::direct_likely() const {
  if (!local) return std::nullopt;
  const DirectOutlook mine = local->outlook();
  if (remote) {
    const DirectOutlook theirs = remote->outlook();
    for (const DirectOutlook outlook : {mine, theirs}) {
      if (outlook == DirectOutlook::offline || outlook == DirectOutlook::blocked) return false;
    }
    return !(mine == DirectOutlook::strict && theirs == DirectOutlook::strict);
  }
  if (mine == DirectOutlook::good) return std::nullopt;
  return false;
}

std::optional<std::string> NetworkDiagnosis::problem() const {
  if (local && isOffline(*local)) {
    return std::string(is_host ? "This Mac is offline." : "This device is offline.");
  }
  if (local && !local->udp_reachable) {
    if (is_host) {
      return "This Mac's " + local->network_noun() + " doesn't allow direct connections. " +
             "Try another network on this Mac, or allow UDP in the router or firewall.";
    }
    return "This " + local->network_noun() + " doesn't allow direct connections. " +
           (local->interface == "cellular" ? std::string("Switch to ") + kWiFi + "."
                                           : std::string("Switch to mobile data or another ") + kWiFi + ".");
  }
  // When the remote report names no device, the sentences call it "iPhone".
  const std::string device = remote && remote->device ? *remote->device : "iPhone";
  // An offline remote yields no sentence here; only this end being offline is reported.
  if (remote && !isOffline(*remote) && !remote->udp_reachable) {
    if (is_host) {
      return "The " + device + "'s " + remote->network_noun() + " doesn't allow direct connections. " +
             (remote->interface == "cellular" ? std::string("Ask them to switch to ") + kWiFi + "."
                                              : std::string("Ask them to switch to mobile data or another ") + kWiFi + ".");
    }
    return "Your Mac's " + remote->network_noun() + " doesn't allow direct connections. " +
           "Try another network on the Mac, or allow UDP in its router or firewall.";
  }
  if (local && remote) {
    // Matches the test in NetworkReport::outlook() that yields strict.
    const auto strictOnly = [](const NetworkReport& r) {
      return !isOffline(r) && r.udp_reachable && !r.has_public_ipv6 && r.ipv4_mapping == "varies";
    };
    if (strictOnly(*local) && strictOnly(*remote)) {
      const std::string a = is_host ? "this Mac's " + local->network_noun() : "this " + local->network_noun();
      const std::string b =
          is_host ? "the " + device + "'s " + remote->network_noun() : "your Mac's " + remote->network_noun();
      return "Both " + a + " and " + b + " use strict NAT, so they can't reach each other directly. " +
             "Moving either device to another network usually fixes it.";
    }
  }
  return std::nullopt;
}

}  // namespace kv::signalling
