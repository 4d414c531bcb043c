// The "standin" fixture: each ctest run of a build has a stand-in of its own, so two runs side by
// side never end each other's.

#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace kv::test_support {
namespace {

// The port of an https://127.0.0.1:port base.
std::uint16_t portOf(const std::string& base_url) {
  return static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The ctest run's test (also run by another run, below): its stand-in is found and serves.
TEST(StandinRun, AnswersOnItsPort) {
  const StandinFixture& standin = StandinFixture::shared();
  EXPECT_TRUE(acceptsConnections(portOf(standin.https_base_url))) << standin.https_base_url;
}

// A second ctest run of this build, with its own stand-in started and stopped, passes and leaves
// this run's stand-in serving as before.
TEST(StandinRun, AnotherRunOfThisBuildBesideThisOneLeavesItsStandinServing) {
  const StandinFixture& mine = StandinFixture::shared();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, mine.pid, 0));
  ASSERT_GE(pidfd, 0) << "this run's stand-in " << mine.pid << " does not run";

  // The other run keeps its own records (ctest's Testing folder) in a folder of its own, whose
  // tests are this build's.
  TempDir records;
  std::ofstream(records.path() / "CTestTestfile.cmake") << "subdirs(\"" << KV_BUILD_DIR << "\")\n";
  const std::string command = std::string(KV_CTEST) + " --test-dir " + records.path().string() +
                              " --output-on-failure -R '^StandinRun\\.AnswersOnItsPort$' 2>&1";
  FILE* other = ::popen(command.c_str(), "r");
  ASSERT_NE(other, nullptr);
  std::string output;
  std::array<char, 4096> chunk;
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), other)) > 0;) output.append(chunk.data(), got);
  const int status = ::pclose(other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("standin.start"), std::string::npos) << output;
  EXPECT_NE(output.find("standin.stop"), std::string::npos) << output;

  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << "the other run ended this run's stand-in";
  ::close(pidfd);
  EXPECT_TRUE(acceptsConnections(portOf(mine.https_base_url))) << mine.https_base_url;
}

}  // namespace
}  // namespace kv::test_support
