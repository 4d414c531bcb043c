/*
 * Tests HostInvitation on the in-memory network and the manual loop. HostInvitation listens for
 * local connections, builds a pairing invitation once its listener is ready, joins a relay room,
 * and hands arriving transports to its owner through hooks. InvitationBench plays that owner: its
 * hooks record each call in order, and its adopted and paired fields steer what HostInvitation
 * does next. The tests cover adoption rules, relay rejoin backoff, expiry, spending the token and
 * listener failures.
 */
#include "transport/peer/host_invitation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_run_loop.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/peer/status_lines.h"

namespace kv::peer {
namespace {

using State = SignallingListener::State;

// The host's way in over the in-memory network, with every hook call recorded in order.
struct InvitationBench {
  // Members are built in declaration order, and hosting is declared last, so the loop, the network
  // and the recorded state already exist when its constructor receives the hooks.
  InvitationBench() : hosting(loop, &network, hooks()) {}

  HostInvitation::Hooks hooks() {
    HostInvitation::Hooks h;
    // HostInvitation asks this hook whether something is already adopted. The answer turns true
    // once adopt has stored a transport.
    h.adopted = [this] { return adopted != nullptr; };
    h.paired = [this] { return paired; };
    h.adopt = [this](const std::shared_ptr<signalling::SignalingTransport>& transport, bool is_relay) {
      adopted = transport;
      events.push_back(is_relay ? "adopt relay" : "adopt local");
      // Returning true accepts every handover, so this bench never refuses a transport.
      return true;
    };
    h.offered = [this] { events.push_back("offered"); };
    h.ready = [this] { events.push_back("ready"); };
    h.fail = [this](std::string_view line) { events.push_back(std::string(line)); };
    return h;
  }

  void listen() {
    hosting.listen("192.0.2.7", "host-key");
    loop.runPending();
  }
  std::size_t hostRelayCount() const { return network.relays("host").size(); }

  platform::ManualRunLoop loop;
  FakeSignallingNetwork network{loop};
  std::shared_ptr<signalling::SignalingTransport> adopted;
  bool paired = false;
  std::vector<std::string> events;
  HostInvitation hosting;
};

TEST(HostInvitationTest, AReadyListenerOffersALiveInvitationAndJoinsItsRelayRoom) {
  InvitationBench b;
  b.listen();
  ASSERT_TRUE(b.hosting.invitation());
  EXPECT_EQ(b.hosting.invitation()->host, "192.0.2.7");
  EXPECT_EQ(b.hosting.invitation()->port, *b.network.listener()->port());
  EXPECT_EQ(b.hosting.invitation()->host_public_key, "host-key");
  EXPECT_TRUE(b.hosting.isLive());
  EXPECT_EQ(b.events, (std::vector<std::string>{"offered", "ready"}));
  EXPECT_TRUE(b.hosting.isJoiningRelay());
  EXPECT_EQ(b.hostRelayCount(), 1u);

  // One second past validity_seconds, the same invitation is no longer live.
  b.loop.advance(HostInvitation::validity_seconds + 1);
  EXPECT_FALSE(b.hosting.isLive());
}

TEST(HostInvitationTest, TransportsAreHandedOverOnlyWhileNothingElseIsAdopted) {
  InvitationBench b;
  b.listen();
  auto first = b.network.connectLocal("192.0.2.7", b.hosting.invitation()->port);
  first.start();
  b.loop.runPending();
  EXPECT_EQ(b.events.back(), "adopt local");
  const auto adopted = b.adopted;
  EXPECT_TRUE(std::static_pointer_cast<FakeTransport>(adopted)->is_started());

  auto second = b.network.connectLocal("192.0.2.7", b.hosting.invitation()->port);
  second.start();
  b.loop.runPending();
  EXPECT_EQ(b.adopted, adopted);
  // A transport is already adopted, so the second local connection is closed instead of being
  // handed over.
  EXPECT_TRUE(b.network.locals("host").back()->is_closed());

  // The relay room replaces a local connection still in its hello; once paired it is closed.
  b.network.relays("host").back()->becomeReady();
  EXPECT_EQ(b.events.back(), "adopt relay");
  // Adopting the relay room ends the pending relay join.
  EXPECT_FALSE(b.hosting.isJoiningRelay());
}

TEST(HostInvitationTest, AReadyRelayRoomOfAPairedSessionIsClosed) {
  InvitationBench b;
  b.listen();
  b.paired = true;
  const auto relay = b.network.relays("host").back();
  relay->becomeReady();
  // With paired set, a room that becomes ready is closed and never offered to adopt.
  EXPECT_TRUE(relay->is_closed());
  EXPECT_FALSE(b.adopted);
}

TEST(HostInvitationTest, ALostRoomIsJoinedAgainAfterADelayThatDoublesUntilAHelloIsVerified) {
  InvitationBench b;
  b.listen();
  // A failed room ends the join. From here on, each transportLost schedules a rejoin.
  b.network.relays("host").back()->failNow();
  EXPECT_FALSE(b.hosting.isJoiningRelay());
  std::vector<std::size_t> counts;
  for (int loss = 0; loss < 3; ++loss) {
    b.hosting.transportLost();
    // Each loss waits first_rejoin_delay times 2 to the power of loss. Checking 0.01 seconds
    // before and after that point shows the room count unchanged and then one higher, which gives
    // the pairs 1,2 then 2,3 then 3,4 for delays of one, two and four times the first delay.
    b.loop.advance(HostInvitation::first_rejoin_delay * (1 << loss) - 0.01);
    counts.push_back(b.hostRelayCount());
    b.loop.advance(0.02);
    counts.push_back(b.hostRelayCount());
    b.network.relays("host").back()->failNow();
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 2, 3, 3, 4}));

  // A verified hello resets the backoff. The next loss therefore rejoins after first_rejoin_delay
  // again instead of eight times it.
  b.hosting.helloVerified();
  b.hosting.transportLost();
  b.loop.advance(HostInvitation::first_rejoin_delay + 0.01);
  EXPECT_EQ(b.hostRelayCount(), 5u);
}

TEST(HostInvitationTest, SpendingTheInvitationStopsEverythingAndReturnsItsToken) {
  InvitationBench b;
  b.listen();
  const auto expected = core::invitationTokenBytes(b.hosting.invitation()->token);
  const auto relay = b.network.relays("host").back();
  // Spending returns the token's bytes and shuts down the listener and the room, so the invitation
  // cannot be used again.
  EXPECT_EQ(b.hosting.spend(), expected);
  EXPECT_FALSE(b.hosting.invitation());
  EXPECT_TRUE(b.network.listeners().empty());  // cancelled and gone
  EXPECT_TRUE(relay->is_closed());
  EXPECT_FALSE(b.hosting.isListening());
}

TEST(HostInvitationTest, ListenerFailuresEndTheSessionWithTheirLine) {
  struct Case {
    const char* name;
    bool has_port;
    State state;
    std::string_view line;
  };
  // A failed listener and a ready listener without a port both end with exactly one fail line
  // carrying their status line, and with no invitation.
  for (const Case& c : {Case{"failed", true, State::failed, status::listener_failed},
                        Case{"no port", false, State::ready, status::listener_unavailable}}) {
    InvitationBench b;
    // Listeners stay silent until report is called, which lets each case set has_port before its
    // state arrives.
    b.network.listeners_report_ready = false;
    b.hosting.listen("192.0.2.7", "host-key");
    b.network.listener()->has_port = c.has_port;
    b.network.listener()->report(c.state);
    EXPECT_EQ(b.events, std::vector<std::string>{std::string(c.line)}) << c.name;
    EXPECT_FALSE(b.hosting.invitation()) << c.name;
  }
}

}  // namespace
}  // namespace kv::peer
