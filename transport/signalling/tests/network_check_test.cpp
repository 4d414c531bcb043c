#include "transport/signalling/network_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <thread>

#include "platform/manual_run_loop.h"
#include "platform/network_path_fake.h"
#include "transport/signalling/stun_message.h"
#include "transport/signalling/tests/stun_test_support.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

using testing_support::StunAttribute;
using testing_support::stunAddressValue;
using testing_support::stunKey;
using testing_support::stunResponse;

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const StunTransactionId kOtherId{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const auto kKey = stunKey(kId);
const Bytes kV4{203, 0, 113, 7};
const Bytes kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(StunMessageTest, BindingRequestBytes) {
  const auto request = makeStunBindingRequest(kId);
  const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

struct ParseRow {
  const char* name;
  Bytes datagram;
  std::optional<MappedAddress> expected;
};

class StunParseTest : public testing::TestWithParam<ParseRow> {};

TEST_P(StunParseTest, Response) { EXPECT_EQ(parseStunResponse(GetParam().datagram, kId), GetParam().expected); }

const StunAttribute kXorV4{0x0020, stunAddressValue(1, 50000, kV4, &kKey)};
const StunAttribute kMappedV4{0x0001, stunAddressValue(1, 40000, Bytes{198, 51, 100, 1})};
const StunAttribute kSecondMappedV4{0x0001, stunAddressValue(1, 40001, Bytes{198, 51, 100, 2})};
const MappedAddress kXorResult{"203.0.113.7", 50000};
const MappedAddress kMappedResult{"198.51.100.1", 40000};

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StunParseTest,
    testing::Values(
        ParseRow{"XorMappedIPv4", stunResponse(kId, {kXorV4}), kXorResult},
        ParseRow{"XorMappedBeatsEarlierMapped", stunResponse(kId, {kMappedV4, kXorV4}), kXorResult},
        ParseRow{"XorMappedBeatsLaterMapped", stunResponse(kId, {kXorV4, kMappedV4}), kXorResult},
        ParseRow{"OnlyMapped", stunResponse(kId, {kMappedV4}), kMappedResult},
        ParseRow{"FirstMappedWins", stunResponse(kId, {kMappedV4, kSecondMappedV4}), kMappedResult},
        ParseRow{"XorMappedIPv6WithoutZeroCompression",
                 stunResponse(kId, {{0x0020, stunAddressValue(2, 443, kV6, &kKey)}}),
                 MappedAddress{"2001:db8:0:0:0:0:0:1", 443}},
        ParseRow{"MappedIPv6", stunResponse(kId, {{0x0001, stunAddressValue(2, 1, Bytes(16, 0xAB))}}),
                 MappedAddress{"abab:abab:abab:abab:abab:abab:abab:abab", 1}},
        ParseRow{"UnknownAttributesWithPaddingAreSkipped",
                 stunResponse(kId, {{0x8022, Bytes{'a', 'b', 'c', 'd', 'e'}}, {0x0001, Bytes{}}, kMappedV4}),
                 kMappedResult},
        ParseRow{"UndecodableXorFallsBackToMapped",
                 stunResponse(kId, {{0x0020, stunAddressValue(3, 1, kV4, &kKey)}, kMappedV4}), kMappedResult},
        ParseRow{"ShortXorValueFallsBackToMapped", stunResponse(kId, {{0x0020, Bytes{0, 1, 2}}, kMappedV4}),
                 kMappedResult},
        ParseRow{"IPv6FamilyWithFourAddressBytes", stunResponse(kId, {{0x0020, stunAddressValue(2, 1, kV4, &kKey)}}),
                 std::nullopt},
        ParseRow{"AttributeRunningPastTheEndStopsTheWalk",
                 stunResponse(kId, {kMappedV4, {0x0020, kXorV4.value, 200}}), kMappedResult},
        ParseRow{"MessageLengthHidesLaterAttributes", stunResponse(kId, {kMappedV4, kXorV4}, 12), kMappedResult},
        ParseRow{"MessageLengthPastTheDatagram", stunResponse(kId, {kXorV4}, 1000), kXorResult},
        ParseRow{"CutDatagram", truncated(stunResponse(kId, {kMappedV4, kXorV4}), 20 + 12 + 6), kMappedResult},
        ParseRow{"NoAttributes", stunResponse(kId, {}), std::nullopt},
        ParseRow{"OtherTransaction", stunResponse(kOtherId, {kXorV4}), std::nullopt},
        ParseRow{"ErrorResponse", stunResponse(kId, {kXorV4}, std::nullopt, 0x0111), std::nullopt},
        ParseRow{"Request", stunResponse(kId, {kXorV4}, std::nullopt, 0x0001), std::nullopt},
        ParseRow{"Shorter Than A Header", truncated(stunResponse(kId, {}), 19), std::nullopt},
        ParseRow{"WrongCookie",
                 [] {
                   Bytes b = stunResponse(kId, {kMappedV4});
                   b[7] ^= 1;
                   return b;
                 }(),
                 std::nullopt}),
    [](const testing::TestParamInfo<ParseRow>& row) {
      std::string name = row.param.name;
      std::erase(name, ' ');
      return name;
    });

TEST(StunMessageTest, AddressDecoderNeedsEightBytes) {
  EXPECT_EQ(decodeStunAddress(Bytes{0, 1, 0, 80, 10, 0, 0}, nullptr), std::nullopt);
  EXPECT_EQ(decodeStunAddress(Bytes{0, 1, 0, 80, 10, 0, 0, 1}, nullptr), (MappedAddress{"10.0.0.1", 80}));
}

MappedAddress v4(std::uint16_t port, std::string host = "198.51.100.9") { return {std::move(host), port}; }
MappedAddress v6(std::string host) { return {std::move(host), 9}; }

struct SummaryRow {
  const char* name;
  NetworkCheck::Answers ipv4;
  NetworkCheck::Answers ipv6;
  bool udp_reachable;
  bool has_public_ipv6;
  const char* mapping;
};

class NetworkCheckSummaryTest : public testing::TestWithParam<SummaryRow> {};

TEST_P(NetworkCheckSummaryTest, Report) {
  const auto& row = GetParam();
  const NetworkReport report = NetworkCheck::summarize("wired", row.ipv4, row.ipv6);
  EXPECT_EQ(report, (NetworkReport{"wired", row.udp_reachable, row.has_public_ipv6, row.mapping, std::string("Mac")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkCheckSummaryTest,
    testing::Values(
        SummaryRow{"SamePortDifferentAddresses", {v4(50000, "1.1.1.1"), v4(50000, "2.2.2.2")}, {}, true, false,
                   "stable"},
        SummaryRow{"DifferentPorts", {v4(50000), v4(50001)}, {}, true, false, "varies"},
        SummaryRow{"OneAnswer", {v4(50000), std::nullopt}, {std::nullopt, std::nullopt}, true, false, "unknown"},
        SummaryRow{"OnlySecondAnswer", {std::nullopt, v4(50000)}, {}, true, false, "unknown"},
        SummaryRow{"NoAnswer", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, false, false, "unknown"},
        SummaryRow{"OnlyPublicIPv6", {std::nullopt, std::nullopt}, {v6("2001:db8:0:0:0:0:0:1")}, true, true,
                   "unknown"},
        SummaryRow{"UniqueLocalIPv6IsNotPublic", {}, {v6("fd12:0:0:0:0:0:0:1")}, false, false, "unknown"},
        SummaryRow{"UpperCaseUniqueLocalIPv6IsNotPublic", {}, {v6("FD12:0:0:0:0:0:0:1")}, false, false, "unknown"},
        SummaryRow{"LinkLocalIPv6IsNotPublic", {}, {v6("fe80:0:0:0:0:0:0:1")}, false, false, "unknown"},
        SummaryRow{"OnePublicAmongLocal", {}, {v6("fc00:0:0:0:0:0:0:1"), v6("2a00:0:0:0:0:0:0:1")}, true, true,
                   "unknown"},
        SummaryRow{"ThreeEqualPorts", {v4(7), v4(7), v4(7)}, {}, true, false, "stable"}),
    [](const testing::TestParamInfo<SummaryRow>& row) { return row.param.name; });

struct PathRow {
  const char* name;
  platform::NetworkPathStatus path;
  const char* kind;
};

class NetworkCheckPathTest : public testing::TestWithParam<PathRow> {};

TEST_P(NetworkCheckPathTest, Kind) { EXPECT_EQ(NetworkCheck::interfaceKind(GetParam().path), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkCheckPathTest,
    testing::Values(PathRow{"Unsatisfied", {false, true, false, false, ""}, "offline"},
                    PathRow{"WiFi", {true, true, false, false, "wlan0"}, "wifi"},
                    PathRow{"Cellular", {true, false, true, false, "wwan0"}, "cellular"},
                    PathRow{"Wired", {true, false, false, true, "eth0"}, "wired"},
                    PathRow{"Other", {true, false, false, false, "tun0"}, "other"}),
    [](const testing::TestParamInfo<PathRow>& row) { return row.param.name; });

// A UDP socket on a loopback address, standing for one STUN server inside the test.
class LoopbackUdp {
 public:
  explicit LoopbackUdp(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~LoopbackUdp() { ::close(fd_); }

  StunServer server() const { return {family_ == AF_INET ? "127.0.0.1" : "::1", port_}; }

  // The next datagram and its sender, waiting up to `ms`.
  std::optional<std::pair<Bytes, sockaddr_storage>> receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    Bytes buffer(2048);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::make_pair(buffer, from);
  }
  void reply(const Bytes& datagram, const sockaddr_storage& to) {
    const socklen_t length = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
  }

 private:
  int family_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

StunTransactionId transactionOf(const Bytes& request) {
  StunTransactionId id{};
  std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  return id;
}

TEST(NetworkCheckProbeTest, AResponseIsMatchedByTransactionIdNotBySender) {
  LoopbackUdp a, b;
  std::thread responder([&] {
    const auto to_a = a.receive(5000);
    const auto to_b = b.receive(5000);
    if (!to_a || !to_b) return;
    // Server A answers first with B's transaction (port 1111), then with its own (port 2222);
    // server B stays silent.
    const StunTransactionId id_a = transactionOf(to_a->first), id_b = transactionOf(to_b->first);
    const auto key_a = stunKey(id_a), key_b = stunKey(id_b);
    a.reply(stunResponse(id_b, {{0x0020, stunAddressValue(1, 1111, Bytes{192, 0, 2, 1}, &key_b)}}), to_a->second);
    a.reply(stunResponse(id_a, {{0x0020, stunAddressValue(1, 2222, Bytes{192, 0, 2, 1}, &key_a)}}), to_a->second);
  });
  const auto answers = NetworkCheck::probe(AF_INET, {a.server(), b.server()}, 5.0);
  responder.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (MappedAddress{"192.0.2.1", 2222}));
  EXPECT_EQ(answers[1], (MappedAddress{"192.0.2.1", 1111}));
}

TEST(NetworkCheckProbeTest, ATimeLimitOfZeroSendsNothing) {
  LoopbackUdp server;
  for (const double limit : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto answers = NetworkCheck::probe(AF_INET, {server.server()}, limit);
    EXPECT_EQ(answers, NetworkCheck::Answers{std::nullopt});
  }
  EXPECT_FALSE(server.receive(0));
}

TEST(NetworkCheckProbeTest, ServersOfTheOtherFamilyHaveNoDestination) {
  LoopbackUdp v6(AF_INET6);
  // An IPv4 round over an IPv6 literal never sends (and never looks the name up).
  EXPECT_EQ(NetworkCheck::probe(AF_INET, {v6.server()}, 0.05), NetworkCheck::Answers{std::nullopt});
  EXPECT_FALSE(v6.receive(0));
}

TEST(NetworkCheckProbeTest, RunHandsTheReportToTheMainLoop) {
  platform::ManualRunLoop loop;
  const platform::FakeNetworkPath path({true, false, false, true, "eth0"});
  std::optional<NetworkReport> report;
  NetworkCheck::run(loop, NetworkCheck::Options{0.0, {}, {}, &path}, [&](NetworkReport r) { report = std::move(r); });
  while (!report) {
    loop.runPending();
    std::this_thread::yield();
  }
  EXPECT_EQ(*report, (NetworkReport{"wired", false, false, "unknown", std::string("Mac")}));
}

}  // namespace
}  // namespace kv::signalling
