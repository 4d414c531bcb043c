// A host and a viewer in one process over real loopback sockets: the local listener and TCP
// connections, and relay rooms on the stand-in service. Timers stay on the manual loop, so
// nothing here waits for a timeout; the media session is the fake one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "testing/standin_fixture.h"
#include "testing/wait_until.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/lan_signaling_connection.h"
#include "transport/signalling/relay_signaling_connection.h"
#include "transport/signalling/wire_message.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using States = std::vector<std::string>;

// A bare local connection that says nothing: it holds the host's slot without ever answering.
struct SilentClient {
  std::shared_ptr<signalling::LANSignalingConnection> connection;
  std::vector<Bytes> received;
  int failures = 0;

  SilentClient(const std::string& host, std::uint16_t port) {
    connection = signalling::LANSignalingConnection::connectTo(host, port);
    connection->on_message = [this](const Bytes& m) { received.push_back(m); };
    connection->on_failure = [this] { ++failures; };
    connection->start();
  }
};

class PeerEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = test_support::StandinFixture::shared();
    QtSignallingNetwork::Options options;
    options.listen_address = "127.0.0.1";
    options.relay = {standin_.signaling_base_url, standin_.ca_file};
    network_ = std::make_shared<QtSignallingNetwork>(options);
    host = WebRTCPeer::create(true, services(host_store_));
    viewer = WebRTCPeer::create(false, services(viewer_store_));
    host_record.attach(*host);
    viewer_record.attach(*viewer);
  }

  PeerServices services(platform::FakeSecretStore& store) {
    PeerServices s;
    s.run_loop = &loop;
    s.secret_store = &store;
    s.network = network_;
    s.media = media_;
    s.local_ipv4_address = [] { return std::string("127.0.0.1"); };
    s.device_name = [&store, this] { return &store == &host_store_ ? std::string("Loopback Host") : std::string("Loopback Viewer"); };
    s.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    return s;
  }

  // Runs the sockets and the manual loop's posted work (never its timers) until `done`.
  bool spinUntil(const std::function<bool()>& done) { return test_support::spinUntil(done, 20, &loop); }
  void spinBriefly() { test_support::spinBriefly(20, &loop); }

  core::PairingInvitation hostReady() {
    host->startHosting();
    EXPECT_TRUE(spinUntil([&] { return host_record.lastState() == "Ready to pair"; }));
    return *host->pairing_invitation();
  }

  bool bothApproved() {
    return viewer_record.lastState() == "Approved; connecting encrypted media" && host_record.authenticated.size() == 1 &&
           viewer_record.authenticated.size() == 1;
  }

  platform::ManualRunLoop loop;
  test_support::StandinFixture standin_;
  platform::FakeSecretStore host_store_;
  platform::FakeSecretStore viewer_store_;
  std::shared_ptr<QtSignallingNetwork> network_;
  std::shared_ptr<FakeMediaEngine> media_ = std::make_shared<FakeMediaEngine>();
  std::shared_ptr<WebRTCPeer> host;
  std::shared_ptr<WebRTCPeer> viewer;
  PeerRecord host_record;
  PeerRecord viewer_record;
};

TEST_F(PeerEndToEndTest, HostAndViewerPairOverTheLocalNetwork) {
  const auto invitation = hostReady();
  EXPECT_EQ(invitation.host, "127.0.0.1");
  EXPECT_NE(invitation.port, 0);
  viewer->connect(invitation, std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  EXPECT_EQ(host_record.requests.at(0).name, "Loopback Viewer");
  host->acceptPeer();
  ASSERT_TRUE(spinUntil([&] { return bothApproved(); }));

  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Peer approved; establishing encrypted media"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Waiting for host approval",
                                          "Approved; connecting encrypted media"}));
  EXPECT_FALSE(Access::isRelaySignaling(*host));
  EXPECT_FALSE(Access::isRelaySignaling(*viewer));
  EXPECT_EQ(host->session_epoch(), viewer->session_epoch());
  EXPECT_EQ(viewer->peer_name(), "Loopback Host");
  EXPECT_EQ(host_record.authenticated.at(0), *host->session_epoch());
}

TEST_F(PeerEndToEndTest, HostAndViewerPairThroughARelayRoom) {
  const auto invitation = hostReady();
  viewer->connect(invitation, false);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  host->acceptPeer();
  ASSERT_TRUE(spinUntil([&] { return bothApproved(); }));

  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Peer approved; establishing encrypted media"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting through Kestrelvane relay", "Waiting for host approval",
                                          "Approved; connecting encrypted media"}));
  EXPECT_TRUE(Access::isRelaySignaling(*host));
  EXPECT_TRUE(Access::isRelaySignaling(*viewer));
  // The room's servers (the stand-in's STUN responders) reach the media session.
  ASSERT_FALSE(Access::iceServers(*host).empty());
  EXPECT_EQ(Access::iceServers(*host).at(0).urls.at(0),
            "stun:127.0.0.1:" + std::to_string(standin_.stun.at("reflect_a")));
  EXPECT_EQ(media_->sessions.at(0)->configuration.ice_servers, Access::iceServers(*viewer));
}

TEST_F(PeerEndToEndTest, TheRelayWinsOverALocalConnectionWhoseHelloIsNotVerified) {
  const auto invitation = hostReady();
  SilentClient silent(invitation.host, invitation.port);
  ASSERT_TRUE(spinUntil([&] { return silent.received.size() == 1; }));  // the host hello
  EXPECT_EQ(signalling::decodeWireMessage(std::string(silent.received[0].begin(), silent.received[0].end())).kind,
            "hostHello");

  viewer->connect(invitation, false);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  EXPECT_TRUE(spinUntil([&] { return silent.failures == 1; }));  // closed by the host
  EXPECT_TRUE(Access::isRelaySignaling(*host));
  host->acceptPeer();
  ASSERT_TRUE(spinUntil([&] { return bothApproved(); }));
}

TEST_F(PeerEndToEndTest, ADeclineReachesTheViewer) {
  viewer->connect(hostReady(), std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  host->rejectPeer();
  ASSERT_TRUE(spinUntil([&] { return viewer_record.lastState() == "Pairing declined by host"; }));
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair", "Approve this peer to begin",
                                        "Pairing declined"}));
  EXPECT_EQ(viewer_record.states, (States{"Connecting over local network", "Waiting for host approval",
                                          "Pairing declined by host"}));
  EXPECT_EQ(viewer_record.disconnects, 1);
}

TEST_F(PeerEndToEndTest, ALocalConnectionLostBeforeItsHelloLeavesTheInvitationUsable) {
  const auto invitation = hostReady();
  {
    SilentClient silent(invitation.host, invitation.port);
    ASSERT_TRUE(spinUntil([&] { return silent.received.size() == 1; }));
    silent.connection->close();
    ASSERT_TRUE(spinUntil([&] { return !Access::hasSignaling(*host); }));
  }
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));
  EXPECT_EQ(host_record.disconnects, 0);
  EXPECT_EQ(*host->pairing_invitation(), invitation);

  viewer->connect(invitation, std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
}

TEST_F(PeerEndToEndTest, ALocalConnectionLostAfterVerificationEndsTheSession) {
  viewer->connect(hostReady(), std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  viewer->disconnect();
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Local network connection closed"; }));
  EXPECT_EQ(host_record.events.end()[-2], "disconnect");
}

TEST_F(PeerEndToEndTest, LateEventsAfterDisconnectChangeNothing) {
  // The listener's first report is still queued when the session ends.
  host->startHosting();
  host->disconnect();
  spinBriefly();
  EXPECT_EQ(host_record.states, States{"Starting local network listener"});
  EXPECT_FALSE(host->pairing_invitation());

  const auto invitation = hostReady();
  SilentClient silent(invitation.host, invitation.port);  // its connect is still in flight
  host->disconnect();
  const auto events = host_record.events;
  spinBriefly();
  ASSERT_TRUE(spinUntil([&] { return silent.failures == 1; }));  // nobody listens any more
  loop.advance(300);  // every timer of the ended session
  spinBriefly();
  EXPECT_EQ(host_record.events, events);
  EXPECT_EQ(host_record.disconnects, 0);

  // A relay session ended by the host: the viewer's side sees its room close, the host hears
  // nothing more from it.
  viewer->connect(hostReady(), false);
  ASSERT_TRUE(spinUntil([&] { return host_record.lastState() == "Approve this peer to begin"; }));
  host->disconnect();
  const auto after = host_record.events;
  ASSERT_TRUE(spinUntil([&] { return viewer_record.lastState() == "Relay connection closed"; }));
  loop.advance(300);
  spinBriefly();
  EXPECT_EQ(host_record.events, after);
  EXPECT_EQ(host_record.disconnects, 1);
}

}  // namespace
}  // namespace kv::peer
