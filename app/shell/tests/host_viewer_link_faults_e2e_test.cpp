// Host and viewer with a real link between them that fails: the viewer program runs in a
// network namespace of its own, joined to the test's by two links (link_faults_netns.sh), and
// nftables rules in the viewer's namespace drop what crosses one link or both. The stand-in's
// relay stays reachable through a bridge of the test's own.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/session/session_texts.h"
#include "app/shell/tests/host_viewer_e2e.h"
#include "testing/standin_fixture.h"

namespace kv::shell::testing {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Listens on 127.0.0.1:`port` inside network namespace `netns` and carries each connection to
// 127.0.0.1:`port` of the test's own namespace, whatever the links between them do.
class LoopbackBridge {
 public:
  LoopbackBridge(const std::string& netns, std::uint16_t port) : port_(port) {
    // A thread of its own enters the namespace; the socket it makes stays there.
    std::thread([&] {
      const int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        return;
      }
      ::close(target);
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      const sockaddr_in address = loopback();
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener_, 8) != 0) {
        ::close(std::exchange(listener_, -1));
      }
    }).join();
    if (listener_ >= 0) accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackBridge() {
    stopping_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (auto& pump : pumps_) pump.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }

 private:
  sockaddr_in loopback() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  void acceptLoop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int outside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (outside < 0) continue;
      const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback();
      if (::connect(inside, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(inside);
        ::close(outside);
        continue;
      }
      pumps_.emplace_back([this, outside, inside] { pump(outside, inside); });
    }
  }
  // Copies both ways until either side closes or the bridge stops.
  void pump(int a, int b) {
    char buffer[16384];
    while (!stopping_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        open = got > 0;
        for (ssize_t sent = 0; open && sent < got;) {
          const ssize_t n = ::write(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent));
          open = n > 0;
          sent += n > 0 ? n : 0;
        }
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::vector<std::thread> pumps_;
};

// Drops every packet that crosses the named links of the viewer's namespace (its kvlan0 and
// kvwan0), both ways; an empty list lifts every fault.
bool dropLinks(const std::string& netns, const std::vector<std::string>& links) {
  const auto nft = [&netns](const QString& line) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", QStringList{"netns", "exec", QString::fromStdString(netns), "nft"} + line.split(' '));
    if (!process.waitForFinished(10'000)) return -1;
    const QByteArray output = process.readAll();
    if (process.exitCode() != 0 && !line.startsWith("delete")) std::fprintf(stderr, "nft: %s", output.constData());
    return process.exitCode();
  };
  nft("delete table inet kvfault");
  if (links.empty()) return true;
  QStringList script{"add table inet kvfault",
                     "add chain inet kvfault in { type filter hook input priority 0 ; }",
                     "add chain inet kvfault out { type filter hook output priority 0 ; }"};
  for (const auto& link : links) {
    script << QString("add rule inet kvfault in iifname %1 drop").arg(QString::fromStdString(link))
           << QString("add rule inet kvfault out oifname %1 drop").arg(QString::fromStdString(link));
  }
  for (const auto& line : script) {
    if (nft(line) != 0) return false;
  }
  return true;
}

class LinkFaultsEndToEnd : public HostViewerEndToEnd {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("KV_VIEWER_NETNS");
    if (netns == nullptr) GTEST_SKIP() << "run through link_faults_netns.sh";
    HostViewerEndToEnd::SetUp();
    if (IsSkipped()) return;
    viewer_netns_ = netns;
    host_address_ = "10.213.0.2";
    const auto& standin = test_support::StandinFixture::shared();
    const auto port = static_cast<std::uint16_t>(std::stoi(standin.signaling_base_url.substr(
        standin.signaling_base_url.rfind(':') + 1)));
    bridge_ = std::make_unique<LoopbackBridge>(viewer_netns_, port);
    ASSERT_TRUE(bridge_->listening());
  }
  void TearDown() override {
    if (!viewer_netns_.empty()) dropLinks(viewer_netns_, {});
    HostViewerEndToEnd::TearDown();
    bridge_.reset();
  }

  void startBoth(const std::vector<std::string>& viewer_arguments) {
    const auto& standin = test_support::StandinFixture::shared();
    startHost(standin.signaling_base_url, standin.ca_file);
    startViewer(viewer_arguments, {{"KV_SIGNALING_BASE_URL", standin.signaling_base_url},
                                   {"KV_SERVICE_CA_FILE", standin.ca_file},
                                   {"KV_STUN_SERVERS", "127.0.0.1:9"}});
  }
  void approveAndWatch() {
    ASSERT_TRUE(spinUntil([&] { return shell_->host().pending_request().has_value(); }))
        << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
    shell_->host().approvePendingRequest();
    ASSERT_TRUE(spinUntil([&] {
      return viewerPrinted("status: Connected securely on local network") && viewerPrinted("frame: 1280x720");
    })) << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
  }
  // A visible change on the screen, then the next decoded frame saved: frames flow.
  bool viewerSeesAChange(const std::string& name, unsigned long rgb, double seconds) {
    painter_->fillRectangle(picture_, 580, 180, 20, 20, rgb);
    painter_->sync();
    const std::string png = (work_ / name).string();
    tellViewer("save " + png);
    return spinUntil([&] { return viewerPrinted("saved: " + png); }, seconds);
  }

  std::unique_ptr<LoopbackBridge> bridge_;
};

// The link goes silent while the viewer holds control: the host ends the session through the
// lapsed lease with its sentence; the viewer's media notices the silent path, starts a
// re-route and, with nobody answering in the session's relay room, ends with its own line. The
// host then pairs again.
TEST_F(LinkFaultsEndToEnd, ASilentCutEndsBothSidesWithTheirLinesAndTheHostPairsAgain) {
  host_media_addresses_ = {"10.213.0.2"};
  viewer_media_addresses_ = "10.213.0.1";
  startBoth({});
  ASSERT_NO_FATAL_FAILURE(approveAndWatch());
  ASSERT_TRUE(spinUntil([&] {
    const auto& lease = shell_->host().control().state().authority;
    return viewerPrinted("input: lease") && lease && lease->is_active();
  })) << "viewer:\n" << viewerLines() << "host:\n" << hostLines();

  ASSERT_TRUE(dropLinks(viewer_netns_, {"kvlan0", "kvwan0"}));
  const auto cut = std::chrono::steady_clock::now();
  const std::size_t lines_before = viewer_lines_.size();
  ASSERT_TRUE(spinUntil([&] { return !shell_->host().authorized_epoch().has_value(); }, 20))
      << "host:\n" << hostLines();
  const double host_ended = secondsSince(cut);
  EXPECT_EQ(shell_->host().state.get(), session::texts::kViewerStoppedResponding) << "host:\n" << hostLines();
  EXPECT_FALSE(shell_->host().is_streaming.get());

  // The viewer: first its reaction to the silent path, then its end, each as a status line.
  double viewer_noticed = -1;
  const bool viewer_ended = spinUntil([&] {
    if (viewer_noticed < 0 && viewerPrinted("status: Switching network")) viewer_noticed = secondsSince(cut);
    return viewer_.state() == QProcess::NotRunning;
  }, 60);
  const double viewer_end = secondsSince(cut);
  std::printf("silent cut: host ended after %.1f s (\"%s\"); viewer switched network after %.1f s, ended after %.1f s\n",
              host_ended, shell_->host().state.get().c_str(), viewer_noticed, viewer_end);
  ASSERT_TRUE(viewer_ended) << "viewer:\n" << viewerLines();
  const auto noticed = viewerLineIndex("status: Switching network");
  const auto disconnected = viewerLineIndex("disconnected");
  ASSERT_TRUE(noticed && disconnected) << "viewer:\n" << viewerLines();
  EXPECT_GE(*noticed, lines_before);
  EXPECT_LT(*noticed, *disconnected) << "viewer:\n" << viewerLines();
  // Its end names why: the re-route found nobody.
  EXPECT_TRUE(viewerPrinted("status: Connection lost while switching network")) << "viewer:\n" << viewerLines();
  EXPECT_LT(viewer_noticed, 10);
  EXPECT_LT(viewer_end, 40);

  // The host is ready for a new invitation, and a second viewer pairs and works.
  ASSERT_TRUE(dropLinks(viewer_netns_, {}));
  shell_->host().startHosting();
  ASSERT_TRUE(spinUntil([&] { return shell_->host().invitation_url.get().has_value(); })) << "host:\n" << hostLines();
  const auto& standin = test_support::StandinFixture::shared();
  startViewer({}, {{"KV_SIGNALING_BASE_URL", standin.signaling_base_url},
                   {"KV_SERVICE_CA_FILE", standin.ca_file},
                   {"KV_STUN_SERVERS", "127.0.0.1:9"}});
  runSession("Connected securely on local network");
}

// The local network goes away while a second network appears (the viewer's phone leaves the
// Wi-Fi for its mobile network): both ends notice the silent path, meet in the session's relay
// room, restart ICE onto the other link, and the viewer sees the screen again.
TEST_F(LinkFaultsEndToEnd, APathChangeReroutesAndTheViewerSeesFramesAgain) {
  host_media_addresses_ = {"10.213.0.2", "10.214.0.2"};
  viewer_media_addresses_ = "10.213.0.1,10.214.0.1";
  // The session starts on the local link alone.
  ASSERT_TRUE(dropLinks(viewer_netns_, {"kvwan0"}));
  // Without control: a viewer holding input would lose the session to its lapsed lease (two
  // seconds) before the path's silence shows (five). The host waits ten seconds for a viewer to
  // take control, and the re-route must begin within them (it grants thirty more).
  startBoth({"--no-control"});
  ASSERT_NO_FATAL_FAILURE(approveAndWatch());
  const auto first_frame = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewerSeesAChange("before.png", 0xFFFFFF, 20)) << "viewer:\n" << viewerLines();
  // The viewer's network report is the last sealed signal of the set-up; one still on its way
  // when the path goes would be lost with it, and the strictly ordered sealed channel would
  // refuse every signal after it.
  ASSERT_TRUE(spinUntil([&] { return shell_->host().peer().remote_network().has_value(); }, 10));

  ASSERT_TRUE(dropLinks(viewer_netns_, {"kvlan0"}));
  const auto cut = std::chrono::steady_clock::now();
  double switching = -1;
  const bool rerouted = spinUntil([&] {
    if (switching < 0 && viewerPrinted("status: Switching network")) switching = secondsSince(cut);
    return viewerPrinted("status: Connected on the new network");
  }, 40);
  const double rerouted_after = secondsSince(cut);
  ASSERT_TRUE(rerouted) << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
  const bool frames_again = viewerSeesAChange("after.png", 0x000000, 20);
  std::printf("path change (cut %.1f s after the first frame): viewer switching after %.1f s, connected on the new network "
              "after %.1f s, frames again after %.1f s\n",
              std::chrono::duration<double>(cut - first_frame).count(), switching, rerouted_after, secondsSince(cut));
  EXPECT_TRUE(frames_again) << "viewer:\n" << viewerLines() << "host:\n" << hostLines();
  // The host went through the same: its own line for the switch and for the new path.
  const auto host_printed = [&](const std::string& line) {
    return std::find(host_lines_.begin(), host_lines_.end(), line) != host_lines_.end();
  };
  EXPECT_TRUE(host_printed("status: Switching network")) << "host:\n" << hostLines();
  EXPECT_TRUE(spinUntil([&] { return host_printed("status: Connected on the new network"); }, 10))
      << "host:\n" << hostLines();
  EXPECT_TRUE(shell_->host().authorized_epoch().has_value()) << "host:\n" << hostLines();
  EXPECT_FALSE(shell_->host().peer().is_rerouting());
}

}  // namespace
}  // namespace kv::shell::testing
