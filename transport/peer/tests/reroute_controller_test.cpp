/*
 * Unit tests drive RerouteController on a ManualRunLoop and advance virtual time to show when its
 * timers fire. One is a guard that runs the callback given to begin if a switch outlasts
 * guard_seconds. Another keeps a spare relay for spare_relay_seconds after finish. A third reopens
 * a failed relay after relay_retry_seconds, but only while a switch runs. The last tests check
 * that destroying the controller cancels its timers, and that the Hooks form joins a room, reports
 * readiness and messages, and joins again after a failure.
 */
#include "transport/peer/reroute_controller.h"

#include <gtest/gtest.h>

#include "platform/manual_run_loop.h"
#include "transport/peer/fake_signalling_network.h"

namespace kv::peer {
namespace {

// The loop is declared before the controller, so it is built before the controller that takes it
// and destroyed after it.
struct RerouteBench {
  // Each call makes a new relay transport in the "client" role, so two calls give two distinct
  // transports.
  std::shared_ptr<FakeTransport> relay() {
    return std::make_shared<FakeTransport>(loop, FakeTransport::Kind::relay, "client");
  }
  platform::ManualRunLoop loop;
  RerouteController reroute{loop};
  // Counts guard runs; the refused second begin would add 100, so any run of its callback would
  // show.
  int too_long = 0;
};

TEST(RerouteControllerTest, ASwitchThatDoesNotFinishInTimeRunsTheGuardOnce) {
  RerouteBench b;
  EXPECT_TRUE(b.reroute.begin([&b] { ++b.too_long; }));
  EXPECT_FALSE(b.reroute.begin([&b] { b.too_long += 100; }));  // one switch at a time
  EXPECT_TRUE(b.reroute.isRerouting());
  // The two advances bracket the deadline: half a second short of guard_seconds nothing runs, and
  // half a second past it the guard has run exactly once.
  b.loop.advance(RerouteController::guard_seconds - 0.5);
  EXPECT_EQ(b.too_long, 0);
  b.loop.advance(1);
  EXPECT_EQ(b.too_long, 1);
}

TEST(RerouteControllerTest, AFinishedSwitchDisarmsTheGuardAndKeepsTheRelayForAWhile) {
  RerouteBench b;
  b.reroute.begin([&b] { ++b.too_long; });
  const auto relay = b.relay();
  b.reroute.relayOpened(relay);
  // An opened relay only counts as ready after relayReady.
  EXPECT_FALSE(b.reroute.relayIsReady());
  b.reroute.relayReady();
  EXPECT_TRUE(b.reroute.relayIsReady());
  EXPECT_TRUE(b.reroute.finish());
  EXPECT_FALSE(b.reroute.finish());
  b.loop.advance(RerouteController::spare_relay_seconds - 0.5);
  EXPECT_TRUE(b.reroute.relayIsReady());  // a second switch now would find it open
  // By now spare_relay_seconds have long passed: finish disarmed the guard, and the spare relay
  // was dropped and closed by its owner.
  b.loop.advance(RerouteController::guard_seconds);
  EXPECT_EQ(b.too_long, 0);
  EXPECT_FALSE(b.reroute.relay());
  EXPECT_TRUE(relay->closed_by_owner());
}

TEST(RerouteControllerTest, TheSpareRelayStaysWhenASecondSwitchBeganMeanwhile) {
  RerouteBench b;
  b.reroute.begin([] {});
  const auto relay = b.relay();
  b.reroute.relayOpened(relay);
  b.reroute.finish();
  // The second begin comes before the spare timer fires, which keeps the relay even past
  // spare_relay_seconds.
  b.reroute.begin([] {});
  b.loop.advance(RerouteController::spare_relay_seconds + 1);
  EXPECT_EQ(b.reroute.relay(), relay);
  EXPECT_FALSE(relay->closed_by_owner());
}

TEST(RerouteControllerTest, AFailedRelayIsReopenedOnlyWhileASwitchRuns) {
  RerouteBench b;
  int reopened = 0;
  b.reroute.relayOpened(b.relay());
  // With no switch running, a failure drops the relay and nothing is reopened, even five seconds
  // on.
  b.reroute.relayFailed([&reopened] { ++reopened; });
  EXPECT_FALSE(b.reroute.relay());
  b.loop.advance(5);
  EXPECT_EQ(reopened, 0);

  b.reroute.begin([] {});
  b.reroute.relayOpened(b.relay());
  b.reroute.relayFailed([&reopened] { ++reopened; });
  b.loop.advance(RerouteController::relay_retry_seconds + 0.1);
  EXPECT_EQ(reopened, 1);

  // A switch that finished before the retry is due reopens nothing.
  b.reroute.relayOpened(b.relay());
  b.reroute.relayFailed([&reopened] { ++reopened; });
  // Finishing before the retry is due cancels it, so the count stays at one.
  b.reroute.finish();
  b.loop.advance(RerouteController::relay_retry_seconds + 0.1);
  EXPECT_EQ(reopened, 1);
}

TEST(RerouteControllerTest, DestroyingItCancelsEveryTimer) {
  platform::ManualRunLoop loop;
  int ran = 0;
  {
    RerouteController reroute(loop);
    reroute.begin([&ran] { ++ran; });
    reroute.relayOpened(std::make_shared<FakeTransport>(loop, FakeTransport::Kind::relay, "host"));
    reroute.relayFailed([&ran] { ++ran; });
  }
  // This is past the guard deadline, so neither the guard nor the reopen callback may run after
  // the controller is gone.
  loop.advance(RerouteController::guard_seconds + 1);
  EXPECT_EQ(ran, 0);
}

TEST(RerouteControllerTest, TheJoinedRoomReportsThroughTheHooksAndIsJoinedAgainAfterAFailureWhileSwitching) {
  platform::ManualRunLoop loop;
  std::vector<std::shared_ptr<FakeTransport>> joined;
  std::vector<std::vector<signalling::IceServer>> ready;
  std::vector<Bytes> messages;
  RerouteController::Hooks hooks;
  // Each join records a new relay transport with one ICE server and returns it with a start that
  // does nothing.
  hooks.join = [&] {
    joined.push_back(std::make_shared<FakeTransport>(loop, FakeTransport::Kind::relay, "client"));
    joined.back()->ice_servers_ = {signalling::IceServer{{"turn:relay.invalid"}, "user", "secret"}};
    return PendingTransport{joined.back(), [] {}};
  };
  hooks.relay_ready = [&](const std::vector<signalling::IceServer>& servers) { ready.push_back(servers); };
  hooks.message = [&](const Bytes& frame) { messages.push_back(frame); };
  auto reroute = std::make_unique<RerouteController>(loop, hooks);

  reroute->begin([] {});
  reroute->openRelay();
  // A second openRelay while a room is already open does not call join again.
  reroute->openRelay();  // one room at a time
  ASSERT_EQ(joined.size(), 1u);
  joined[0]->becomeReady();
  EXPECT_TRUE(reroute->relayIsReady());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], joined[0]->ice_servers_);
  joined[0]->deliver(Bytes{1});
  EXPECT_EQ(messages, std::vector<Bytes>{Bytes{1}});

  // The failure drops the relay, and because a switch is running, the retry calls join for a
  // second room.
  joined[0]->failNow();
  EXPECT_FALSE(reroute->relay());
  loop.advance(RerouteController::relay_retry_seconds + 0.1);
  ASSERT_EQ(joined.size(), 2u);  // joined again while the switch runs
  EXPECT_EQ(reroute->relay(), joined[1]);

  joined[1]->becomeReady();
  // After the controller is destroyed, a message from its room no longer reaches the message hook.
  reroute.reset();  // the room goes silent with its controller
  joined[1]->deliver(Bytes{2});
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
}  // namespace kv::peer
