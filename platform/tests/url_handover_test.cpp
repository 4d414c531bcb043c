// The hand-over socket with real local sockets: a URL from a second process of this user
// arrives, the socket is closed to everybody else, callers of another user and malformed
// messages are refused without stopping the server.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "platform/url_handover.h"

namespace kv::platform {
namespace {

template <typename T>
T pumpFor(std::future<T>& result) {
  QDeadlineTimer deadline(20'000);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return result.get();
}

// Sends raw bytes as a caller would and returns what the server answered.
std::string sendRaw(const std::filesystem::path& path, const std::string& bytes) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path.string()));
  if (!socket.waitForConnected(5000)) return "<no connection>";
  socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
  socket.waitForBytesWritten(5000);
  std::string answer;
  while (socket.waitForReadyRead(5000)) answer += socket.readAll().toStdString();
  return answer;
}

class UrlHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server = UrlHandoverServer::listen(path, [this](const std::string& url) { received.push_back(url); }, error);
    ASSERT_TRUE(server) << error;
  }

  bool handOver(const std::string& url) {
    auto done = std::async(std::launch::async, [this, url] {
      std::string error;
      return handOverUrl(path, url, error);
    });
    return pumpFor(done);
  }

  std::string raw(const std::string& bytes) {
    auto done = std::async(std::launch::async, [this, bytes] { return sendRaw(path, bytes); });
    return pumpFor(done);
  }

  test_support::TempDir dir;
  std::filesystem::path path = dir.path() / "kestrelvane" / "url-handover";
  std::unique_ptr<UrlHandoverServer> server;
  std::vector<std::string> received;
};

TEST_F(UrlHandoverTest, AUrlFromAnotherProcessOfThisUserArrives) {
  const std::string url = "kestrelvane-signin://apple?id_token=a.b.c&state=xyz";
  EXPECT_TRUE(handOver(url));
  EXPECT_EQ(received, std::vector<std::string>{url});
}

TEST_F(UrlHandoverTest, FolderAndSocketAreOwnerOnly) {
  struct stat folder {}, socket {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(path.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 077, 0u);
  EXPECT_EQ(socket.st_uid, ::geteuid());
}

TEST_F(UrlHandoverTest, MalformedMessagesAreRefusedAndTheServerKeepsServing) {
  const std::vector<std::string> malformed = {
      "garbage\n",
      "open-url \n",                                  // no URL
      "open-url no scheme here\n",                    // not a URL
      "open-url kestrelvane-signin://x?a=\x01\n",     // control character
      "open-url kestrelvane-signin://x?" + std::string(kMaxUrlHandoverMessage, 'a') + "\n",  // too long
  };
  for (const auto& message : malformed) EXPECT_EQ(raw(message), "refused\n") << message.substr(0, 40);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(handOver("kestrelvane-signin://after"));
  EXPECT_EQ(received, std::vector<std::string>{"kestrelvane-signin://after"});
}

TEST_F(UrlHandoverTest, ACallerOfAnotherUserIsRefusedByItsCredentials) {
  // The server of this test serves a different uid: our own connection now counts as a stranger's.
  server.reset();
  std::string error;
  server = UrlHandoverServer::listen(path, [this](const std::string& url) { received.push_back(url); }, error,
                                     ::geteuid() + 1);
  ASSERT_TRUE(server) << error;
  EXPECT_FALSE(handOver("kestrelvane-signin://stranger"));
  EXPECT_TRUE(received.empty());
}

TEST_F(UrlHandoverTest, AnotherUserCannotReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected) {
      const char message[] = "open-url kestrelvane-signin://stranger\n";
      (void)!::write(fd, message, sizeof message - 1);
    }
    ::_exit(connected ? 1 : 0);
  }
  int status = 0;
  auto reaped = std::async(std::launch::async, [&] { return ::waitpid(child, &status, 0); });
  ASSERT_EQ(pumpFor(reaped), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user connected";
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(received.empty());
}

TEST_F(UrlHandoverTest, ASecondServerLeavesTheLiveOneAloneAndAStaleSocketIsReplaced) {
  std::string error;
  EXPECT_FALSE(UrlHandoverServer::listen(path, {}, error));
  EXPECT_NE(error.find("already"), std::string::npos) << error;

  // A socket file whose program died: the next start takes the place over.
  server.reset();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  server = UrlHandoverServer::listen(path, [this](const std::string& url) { received.push_back(url); }, error);
  ASSERT_TRUE(server) << error;
  EXPECT_TRUE(handOver("kestrelvane-signin://again"));
  EXPECT_EQ(received.size(), 1u);
}

TEST(UrlHandoverClient, NothingListeningIsAnError) {
  test_support::TempDir dir;
  std::string error;
  EXPECT_FALSE(handOverUrl(dir.path() / "none", "kestrelvane-signin://x", error, 500));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kv::platform
