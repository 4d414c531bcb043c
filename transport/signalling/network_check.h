#pragma once

// Measures this machine's network from the point of view of a direct UDP connection: the kind
// of interface on the default path, whether UDP reaches two STUN servers, whether a public IPv6
// address is seen, and whether the IPv4 NAT keeps the same external port towards both.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_path.h"
#include "platform/run_loop.h"
#include "transport/signalling/network_report.h"
#include "transport/signalling/service_endpoints.h"
#include "transport/signalling/stun_message.h"

namespace kv::signalling {

class NetworkCheck {
 public:
  struct Options {
    double timeout = 2.0;  // seconds; bounds both probe rounds, which run at the same time
    std::vector<StunServer> ipv4_servers;
    std::vector<StunServer> ipv6_servers;
    const platform::NetworkPath* path = nullptr;  // must outlive the run; none: kind "other"
  };
  // The configured servers for both families and the machine's own path.
  static Options defaultOptions(double timeout = 2.0);

  // Blocks for about one round trip when every server answers, and for the whole time limit
  // when one stays silent. Never fails: every problem shows in the report. The device is "Mac".
  static NetworkReport measure(const Options& options);

  // Runs measure() on a worker thread and hands the report to `done` on `main_loop`, which must
  // outlive the run (the product's main loop lives as long as the process).
  static void run(platform::RunLoop& main_loop, Options options, std::function<void(NetworkReport)> done);

  // The interface kind of a path: "wifi", "cellular", "wired", "other" or "offline".
  static std::string interfaceKind(const platform::NetworkPathStatus& path);

  // One answer per server of the round, in server order (nothing for a silent server).
  using Answers = std::vector<std::optional<MappedAddress>>;

  // The report from the path's kind and both rounds' answers.
  static NetworkReport summarize(const std::string& interface, const Answers& ipv4, const Answers& ipv6);

  // One STUN round over one address family (AF_INET or AF_INET6): requests go out at once and
  // every 0.5 s to each server still unanswered, until all answered or the time limit passed.
  static Answers probe(int family, const std::vector<StunServer>& servers, double timeout);
};

}  // namespace kv::signalling
