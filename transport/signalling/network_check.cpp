/*
 * Measures a direct UDP path by sending STUN binding requests, one IPv4 round and one IPv6 round
 * at the same time, and folds the answers and the default path's kind into a NetworkReport. run()
 * posts measure() to a worker queue and hands the report back on the main loop. measure() runs
 * both probe() rounds on their own threads, each resolving its servers with lookup(), and
 * summarize() grades the answers. Nothing here throws on network failure: a socket, name or server
 * that can't be used just leaves answers empty.
 */
#include "transport/signalling/network_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "platform/network_path_linux.h"
#include "platform/random.h"
#include "platform/worker_queue.h"

namespace kv::signalling {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kResendInterval = 0.5;
// A longer limit is surely a caller's mistake; keep the clock arithmetic far from overflowing.
constexpr double kLongestTimeout = 3600.0;

struct Destination {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Literal addresses are used as they are and never looked up, so a literal of the other
// family simply has no destination (and no name query leaves the machine for it).
std::optional<Destination> lookup(int family, const StunServer& server) {
  Destination destination;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, server.host.c_str(), &v4) == 1) {
    if (family != AF_INET) return std::nullopt;
    auto* address = reinterpret_cast<sockaddr_in*>(&destination.storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(server.port);
    address->sin_addr = v4;
    destination.length = sizeof(sockaddr_in);
    return destination;
  }
  if (::inet_pton(AF_INET6, server.host.c_str(), &v6) == 1) {
    if (family != AF_INET6) return std::nullopt;
    auto* address = reinterpret_cast<sockaddr_in6*>(&destination.storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(server.port);
    address->sin6_addr = v6;
    destination.length = sizeof(sockaddr_in6);
    return destination;
  }
  // Only host names reach the resolver, limited to the requested family. Just the first result is
  // kept, and one too large for the storage leaves the length at zero, so the function returns
  // nothing.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(server.port);
  if (::getaddrinfo(server.host.c_str(), service.c_str(), &hints, &results) != 0 || !results) return std::nullopt;
  if (results->ai_addrlen <= sizeof destination.storage) {
    std::memcpy(&destination.storage, results->ai_addr, results->ai_addrlen);
    destination.length = results->ai_addrlen;
  }
  ::freeaddrinfo(results);
  if (destination.length == 0) return std::nullopt;
  return destination;
}

// The host is taken by value so it can be lower-cased, then matched as text against link-local
// (fe80:) and unique-local (fc, fd) prefixes. For example "FD00::1" counts as local and never
// makes has_public_ipv6 true.
bool isLocalIPv6Text(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host.starts_with("fe80:") || host.starts_with("fd") || host.starts_with("fc");
}

}  // namespace

// The path object is built once, on the first call, and lives to program end, so the returned
// pointer stays valid. Both families get the same server list; lookup() drops each literal address
// of the other family.
NetworkCheck::Options NetworkCheck::defaultOptions(double timeout) {
  static const platform::NetworkPathLinux machine_path;
  return Options{timeout, stunServers(), stunServers(), &machine_path};
}

// Checks run in this order, so a path that uses both Wi-Fi and cellular reports "wifi".
std::string NetworkCheck::interfaceKind(const platform::NetworkPathStatus& path) {
  if (!path.satisfied) return "offline";
  if (path.uses_wifi) return "wifi";
  if (path.uses_cellular) return "cellular";
  if (path.uses_wired) return "wired";
  return "other";
}

// Only IPv4 answers decide the mapping. Fewer than two answers give "unknown", ports 50000 and
// 50000 give "stable", and 50000 and 50012 give "varies". UDP counts as reachable when any IPv4
// server answered or any IPv6 answer shows a non-local address.
NetworkReport NetworkCheck::summarize(const std::string& interface, const Answers& ipv4, const Answers& ipv6) {
  std::vector<std::uint16_t> ports;
  for (const auto& answer : ipv4) {
    if (answer) ports.push_back(answer->port);
  }
  std::string mapping = "unknown";
  if (ports.size() >= 2) {
    mapping = std::all_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return p == ports.front(); }) ? "stable"
                                                                                                        : "varies";
  }
  const bool public_ipv6 =
      std::any_of(ipv6.begin(), ipv6.end(), [](const auto& answer) { return answer && !isLocalIPv6Text(answer->host); });
  return NetworkReport{interface, public_ipv6 || !ports.empty(), public_ipv6, mapping, std::string("Mac")};
}

// Each server's answer stays empty until a reply matches it. A socket or random-number failure
// returns every answer empty before anything is sent.
NetworkCheck::Answers NetworkCheck::probe(int family, const std::vector<StunServer>& servers, double timeout) {
  Answers answers(servers.size());
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::optional<Destination>> destinations;
  destinations.reserve(servers.size());
  for (const auto& server : servers) destinations.push_back(lookup(family, server));

  std::vector<StunTransactionId> transaction_ids(servers.size());
  for (auto& id : transaction_ids) {
    const auto random = platform::secureRandomBytes(id.size());
    if (!random) return answers;
    std::copy(random->begin(), random->end(), id.begin());
  }

  // A NaN, infinite or negative limit becomes zero, which makes the check below return before any
  // request goes out.
  if (!std::isfinite(timeout) || timeout < 0) timeout = 0;
  timeout = std::min(timeout, kLongestTimeout);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  auto next_send = start;
  if (!(Clock::now() < deadline)) return answers;

  std::uint8_t buffer[1024];
  for (;;) {
    // A server without a destination can never be answered, so while one is present the loop runs
    // until the deadline.
    if (std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); })) break;
    auto now = Clock::now();
    // With a 2 s limit, requests go out near 0, 0.5, 1.0 and 1.5 s, so a silent server gets about
    // four.
    if (now >= next_send) {
      for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!destinations[i] || answers[i]) continue;
        const auto request = makeStunBindingRequest(transaction_ids[i]);
        (void)::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&destinations[i]->storage), destinations[i]->length);
      }
      next_send = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kResendInterval));
    }
    const auto until = std::min(deadline, next_send);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
    pollfd readable{fd, POLLIN, 0};
    // The wait is truncated to milliseconds and raised to at least 1, so a sub-millisecond
    // remainder doesn't become a zero-timeout spin.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(wait.count(), 1)));
    if (ready > 0 && (readable.revents & POLLIN)) {
      // One datagram is read per pass and tried against each unanswered server's transaction id,
      // so a reply is credited only to the request it matches.
      const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
      if (received >= 1) {
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(received));
        for (std::size_t i = 0; i < servers.size(); ++i) {
          if (answers[i]) continue;
          if (auto mapped = parseStunResponse(datagram, transaction_ids[i])) answers[i] = std::move(mapped);
        }
      }
    }
    if (!(Clock::now() < deadline)) break;
  }
  return answers;
}

// The lambdas capture options by reference, which holds because both futures are read before
// returning. The path is queried while the probes run.
NetworkReport NetworkCheck::measure(const Options& options) {
  auto ipv4 = std::async(std::launch::async, [&] { return probe(AF_INET, options.ipv4_servers, options.timeout); });
  auto ipv6 = std::async(std::launch::async, [&] { return probe(AF_INET6, options.ipv6_servers, options.timeout); });
  const std::string interface = options.path ? interfaceKind(options.path->current()) : "other";
  const Answers v4 = ipv4.get();
  const Answers v6 = ipv6.get();
  return summarize(interface, v4, v6);
}

void NetworkCheck::run(platform::RunLoop& main_loop, Options options, std::function<void(NetworkReport)> done) {
  // Checks may overlap (the peer's and the account's); they outlive whoever asked, so the queue
  // lives for the process.
  static auto* const checks = new platform::ConcurrentQueue("kestrelvane.network-check", 2);
  // Options and done are moved into the task, so the caller's copies may go away. The check on the
  // main loop allows an empty callback.
  checks->post([&main_loop, options = std::move(options), done = std::move(done)] {
    NetworkReport report = measure(options);
    main_loop.post([done, report = std::move(report)] {
      if (done) done(report);
    });
  });
}

}  // namespace kv::signalling
