/*
 * Holds the panel's texts as function-local statics. Each is built on its first call and returned
 * by const reference, so every caller shares one object without copying. C++ makes this first-time
 * initialisation thread-safe, and the references stay valid for the rest of the program.
 */
#include "transport/signalling/direct_connection_guide.h"

namespace kv::signalling {

const std::string& DirectConnectionGuide::intro() {
  static const std::string text =
      "Kestrelvane connects your iPhone or iPad straight to your Mac. Most networks allow this, but some don't. "
      "The app tells you which device's network is the problem.";
  return text;
}

const std::string& DirectConnectionGuide::relay_note() {
  static const std::string text =
      "When a direct connection isn't possible, Kestrelvane may connect through its encrypted relay instead. "
      "The relay passes the stream along without being able to see your screen.";
  return text;
}

const std::vector<DirectConnectionGuide::Case>& DirectConnectionGuide::usually_fails() {
  static const std::vector<Case> cases = {
      {"building.2", "Office, school and hotel Wi\u2011Fi",
       "Many of these networks block UDP or only allow web browsing. Switch to mobile data."},
      {"cup.and.saucer", "Public Wi\u2011Fi before you sign in",
       "Caf\u00e9 and airport Wi\u2011Fi often blocks everything until you accept its terms in a browser. "
       "Open Safari first, then try again."},
      {"lock.shield", "VPNs, firewalls and security apps",
       "Some block UDP traffic. Pause the VPN, or allow Kestrelvane in the firewall."},
      {"arrow.triangle.swap", "Two strict networks",
       "A strict network can connect to most home networks, but not to another strict one. Some mobile networks "
       "are strict, so move either device to a different network."},
      {"wifi.router", "A Mac behind a locked-down router",
       "Rare at home, more common at work. Allow UDP in the router or firewall, or move the Mac to another network."},
  };
  return cases;
}

const std::vector<DirectConnectionGuide::Case>& DirectConnectionGuide::usually_works() {
  // Built the same way as usually_fails, and likewise returned in the order listed.
  static const std::vector<Case> cases = {
      {"house", "Home Wi\u2011Fi", "Almost always works, on the same network or from anywhere else."},
      {"antenna.radiowaves.left.and.right", "Most mobile data",
       "Especially networks with IPv6, which connect directly with no NAT in the way."},
      {"wifi", "The same Wi\u2011Fi as your Mac", "Connects locally and never leaves your network."},
  };
  return cases;
}

}  // namespace kv::signalling
