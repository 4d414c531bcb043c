// A connected session keeps going through a network change: both ends meet in the session
// token's relay room, the viewer asks for an ICE restart, the host offers again.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport/peer/tests/peer_test_support.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;

class RerouteTest : public PeerPairTest {
 protected:
  void SetUp() override {
    host->on_reroute = [this](bool active) { host_reroutes.push_back(active); };
    viewer->on_reroute = [this](bool active) { viewer_reroutes.push_back(active); };
  }
  static void ice(FakeMediaSession& session, IceConnectionState state) {
    session.ice_state = state;
    session.observer.on_ice_connection_state(state);
  }
  // The local network goes away: the signalling connection fails and ICE with it.
  void networkLost() {
    for (const auto& transport : network->transports()) transport->failNow();
    ice(*hostMedia(), IceConnectionState::disconnected);
    ice(*viewerMedia(), IceConnectionState::failed);
    pump();
  }
  std::size_t relaysOf(const std::string& role) const { return network->relays(role).size(); }

  std::vector<bool> host_reroutes;
  std::vector<bool> viewer_reroutes;
};

TEST_F(RerouteTest, ASessionSurvivesANetworkChangeThroughTheTokensRelayRoom) {
  controlConnected();
  const auto epoch = host->session_epoch();
  const int offers = hostMedia()->offers_made;
  networkLost();

  EXPECT_EQ(host_reroutes, std::vector<bool>{true});
  EXPECT_EQ(viewer_reroutes, std::vector<bool>{true});
  EXPECT_EQ(host_record.lastState(), "Switching network");
  // The viewer's "restart" crossed the relay room; the host restarted ICE and offered again,
  // and the answer came back the same way.
  EXPECT_EQ(hostMedia()->ice_restarts, 1);
  EXPECT_EQ(hostMedia()->offers_made, offers + 1);
  EXPECT_EQ(hostMedia()->remote_descriptions_set.size(), 2u);
  EXPECT_EQ(hostMedia()->configuration.ice_servers, network->relay_ice_servers);

  ice(*hostMedia(), IceConnectionState::connected);
  ice(*viewerMedia(), IceConnectionState::connected);
  pump();
  EXPECT_EQ(host_record.lastState(), "Connected on the new network");
  EXPECT_EQ(viewer_record.lastState(), "Connected on the new network");
  EXPECT_EQ(host_reroutes, (std::vector<bool>{true, false}));
  EXPECT_EQ(viewer_reroutes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(host->is_rerouting());
  EXPECT_EQ(host->session_epoch(), epoch);

  // The spare relay is closed three seconds later.
  ASSERT_TRUE(Access::hasRerouteRelay(*host));
  loop.advance(2.9);
  EXPECT_TRUE(Access::hasRerouteRelay(*host));
  loop.advance(0.2);
  EXPECT_FALSE(Access::hasRerouteRelay(*host));
  EXPECT_FALSE(Access::hasRerouteRelay(*viewer));
}

// The local network goes silent rather than away: the pairing-time connection stays open and
// takes what is sent without delivering it. The re-route leaves it for the relay room, so no
// signal (and no number of the strictly ordered sealed channel) is lost in it.
TEST_F(RerouteTest, ASilentlyLostConnectionDoesNotSwallowTheReroutesSignals) {
  controlConnected();
  const int offers = hostMedia()->offers_made;
  for (const auto& transport : network->transports()) {
    if (transport->kind() == FakeTransport::Kind::local) transport->silent = true;
  }
  ice(*hostMedia(), IceConnectionState::disconnected);
  ice(*viewerMedia(), IceConnectionState::disconnected);
  pump();
  EXPECT_EQ(hostMedia()->ice_restarts, 1);
  EXPECT_EQ(hostMedia()->offers_made, offers + 1);
  EXPECT_EQ(hostMedia()->remote_descriptions_set.size(), 2u);
  // Neither end sends into it again.
  for (const auto& transport : network->transports()) {
    if (transport->kind() == FakeTransport::Kind::local) {
      EXPECT_TRUE(transport->closed_by_owner());
    }
  }

  ice(*hostMedia(), IceConnectionState::connected);
  ice(*viewerMedia(), IceConnectionState::connected);
  pump();
  EXPECT_EQ(host_record.lastState(), "Connected on the new network");
  EXPECT_EQ(viewer_record.lastState(), "Connected on the new network");
}

TEST_F(RerouteTest, ASecondSwitchWithinTheGraceKeepsTheOpenRelay) {
  controlConnected();
  networkLost();
  ice(*hostMedia(), IceConnectionState::connected);
  ice(*viewerMedia(), IceConnectionState::connected);
  pump();
  const int restarts = hostMedia()->ice_restarts;
  const std::size_t host_relays = relaysOf("host");
  const std::size_t client_relays = relaysOf("client");
  loop.advance(1.5);  // restarts are spaced by more than a second

  ice(*hostMedia(), IceConnectionState::failed);
  ice(*viewerMedia(), IceConnectionState::failed);
  pump();
  EXPECT_EQ(relaysOf("host"), host_relays);
  EXPECT_EQ(relaysOf("client"), client_relays);
  EXPECT_EQ(hostMedia()->ice_restarts, restarts + 1);
  loop.advance(5);
  EXPECT_TRUE(Access::hasRerouteRelay(*host));  // still re-routing: the grace did not close it
}

TEST_F(RerouteTest, WithoutReroutingTheSessionEnds) {
  approvedOverLan();
  // The readiness exchange with a viewer that does not announce "reroute_v1".
  const auto channel = hostMedia()->data_channel;
  channel->moveTo(DataChannelState::open);
  signalling::ControlPacket ready;
  ready.kind = "ready";
  ready.epoch = *host->session_epoch();
  deliver(*channel, signalling::encodeControlPacket(ready));
  pump();
  ASSERT_TRUE(host->is_connected());
  ice(*hostMedia(), IceConnectionState::failed);
  pump();
  EXPECT_EQ(host_record.lastState(), "Media connection closed");
  EXPECT_FALSE(host->session_epoch());
  EXPECT_TRUE(host_reroutes.empty());
}

TEST_F(RerouteTest, AFailingRelayIsRetriedUntilTheGuardEndsTheSession) {
  controlConnected();
  network->relays_fail = true;
  const std::size_t before = relaysOf("host");
  networkLost();
  EXPECT_EQ(relaysOf("host"), before + 1);
  ice(*hostMedia(), IceConnectionState::failed);  // a second failure changes nothing
  pump();
  EXPECT_EQ(relaysOf("host"), before + 1);

  loop.advance(1.0);
  EXPECT_EQ(relaysOf("host"), before + 2);
  loop.advance(22.9);
  EXPECT_TRUE(host->is_rerouting());
  loop.advance(1.2);
  EXPECT_EQ(host_record.lastState(), "Connection lost while switching network");
  EXPECT_FALSE(host->session_epoch());
  const std::size_t relays = relaysOf("host");
  loop.advance(5);
  EXPECT_EQ(relaysOf("host"), relays);  // the teardown stopped the retries
}

// The same rule on every route: the host's end of the signalling link closes (a killed host's
// connection ends at once, and the relay service ends the room with it), then the media path
// goes silent. The viewer ends at once with the line of the connection that closed, rather than
// waiting out a re-route nobody answers. A path lost long after such a close, or after a link
// that broke on the viewer's side, is a network change and re-routes as before.
struct FarEndCase {
  const char* route;
  bool relay;
  bool far_end_closes;
  double silent_after;  // seconds between the link's end and the media path's loss
  const char* viewer_line;
};

void PrintTo(const FarEndCase& row, std::ostream* out) { *out << row.route; }

class FarEndTest : public RerouteTest, public ::testing::WithParamInterface<FarEndCase> {};

TEST_P(FarEndTest, AFarEndThatClosedItsSignallingAndWentSilentIsGoneOnEveryRoute) {
  const FarEndCase& row = GetParam();
  const auto invitation = hostReady();
  viewer->connect(invitation, row.relay ? std::optional<bool>(false) : std::nullopt);
  pump();
  host->acceptPeer();
  pump();
  openControl();
  ASSERT_TRUE(viewer->is_connected());

  const auto links = row.relay ? network->relays("client") : network->locals("viewer");
  ASSERT_FALSE(links.empty());
  if (row.far_end_closes) {
    links.back()->closeFromFarEnd();
  } else {
    links.back()->failNow();
  }
  pump();
  EXPECT_TRUE(viewer->is_connected());  // media and control carry on without signalling
  loop.advance(row.silent_after);
  ice(*viewerMedia(), IceConnectionState::disconnected);
  pump();
  EXPECT_EQ(viewer_record.lastState(), row.viewer_line);
  const bool gone = std::string(row.viewer_line) != "Switching network";
  EXPECT_EQ(viewer->is_connected(), !gone);
  EXPECT_EQ(viewer_reroutes.empty(), gone);
}

INSTANTIATE_TEST_SUITE_P(Routes, FarEndTest,
                         ::testing::Values(FarEndCase{"local", false, true, 5, "Local network connection closed"},
                                           FarEndCase{"relay", true, true, 5, "Relay connection closed"},
                                           FarEndCase{"relay_lost_long_after", true, true, 16, "Switching network"},
                                           FarEndCase{"broken_on_this_side", false, false, 5, "Switching network"}),
                         [](const ::testing::TestParamInfo<FarEndCase>& test) { return std::string(test.param.route); });

TEST_F(RerouteTest, TheViewerAsksForARestartWhenItsNetworkChanges) {
  controlConnected();
  const int restarts = hostMedia()->ice_restarts;
  loop.advance(2);
  viewer->networkChanged();
  pump();
  carryControl();
  EXPECT_EQ(hostMedia()->ice_restarts, restarts + 1);
  EXPECT_FALSE(host->is_rerouting());
}

}  // namespace
}  // namespace kv::peer
