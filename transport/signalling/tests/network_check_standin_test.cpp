// The network check against the stand-in's STUN responders on 127.0.0.1 and ::1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <chrono>

#include "platform/network_path_fake.h"
#include "testing/standin_fixture.h"
#include "transport/signalling/network_check.h"

namespace kv::signalling {
namespace {

class NetworkCheckStandinTest : public testing::Test {
 protected:
  // The same responders, reached over IPv4 and over IPv6.
  NetworkCheck::Options options(const std::string& first, const std::string& second) {
    return NetworkCheck::Options{
        2.0,
        {{"127.0.0.1", standin_.stun[first]}, {"127.0.0.1", standin_.stun[second]}},
        {{"::1", standin_.stun[first]}, {"::1", standin_.stun[second]}},
        &path_};
  }

  test_support::StandinFixture standin_ = test_support::StandinFixture::shared();
  platform::FakeNetworkPath path_{{true, false, false, true, "eth0"}};
};

TEST_F(NetworkCheckStandinTest, TwoServersSeeingTheSamePortGiveStable) {
  const NetworkReport report = NetworkCheck::measure(options("reflect_a", "reflect_b"));
  // "::1" is not a private or link-local text, so the loopback answer counts as public IPv6.
  EXPECT_EQ(report, (NetworkReport{"wired", true, true, "stable", std::string("Mac")}));
}

TEST_F(NetworkCheckStandinTest, AServerSeeingAnotherPortGivesVaries) {
  const NetworkReport report = NetworkCheck::measure(options("reflect_a", "shifted"));
  EXPECT_EQ(report.ipv4_mapping, "varies");
  EXPECT_TRUE(report.udp_reachable);
}

TEST_F(NetworkCheckStandinTest, ASilentServerGivesUnknownAfterTheWholeTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const NetworkReport report = NetworkCheck::measure(options("reflect_a", "silent"));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(report.ipv4_mapping, "unknown");
  EXPECT_TRUE(report.udp_reachable);
  // The deadline is the only way out while one server stays silent.
  EXPECT_GE(elapsed.count(), 2.0);
}

TEST_F(NetworkCheckStandinTest, AnOfflinePathIsReportedWhateverTheProbesFound) {
  path_.set({});
  const NetworkReport report = NetworkCheck::measure(options("reflect_a", "reflect_b"));
  EXPECT_EQ(report, (NetworkReport{"offline", true, true, "stable", std::string("Mac")}));
}

// A silent server of the test's own, to count exactly what reaches it.
TEST(NetworkCheckSilentServerTest, ReceivesAboutFourRequestsInTwoSeconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const StunServer silent{"127.0.0.1", ntohs(address.sin_port)};

  const auto answers = NetworkCheck::probe(AF_INET, {silent}, 2.0);
  EXPECT_EQ(answers, NetworkCheck::Answers{std::nullopt});

  int requests = 0;
  pollfd p{fd, POLLIN, 0};
  std::uint8_t buffer[64];
  while (::poll(&p, 1, 0) > 0 && ::recv(fd, buffer, sizeof buffer, 0) == 20) ++requests;
  ::close(fd);
  // Sent at 0, 0.5, 1.0 and 1.5 s; one more only if the last wait ended a hair early.
  EXPECT_GE(requests, 4);
  EXPECT_LE(requests, 5);
}

}  // namespace
}  // namespace kv::signalling
