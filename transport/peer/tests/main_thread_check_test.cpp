#include <gtest/gtest.h>

#include <thread>

#include "platform/main_thread.h"
#include "transport/peer/tests/peer_test_support.h"

namespace kv::peer {
namespace {

// The peer's state is unlocked: a debug build stops a call that comes from another thread than
// the main loop's before it touches anything.
TEST(WebRTCPeerDeathTest, AnEntryPointCalledOffTheMainLoopIsCaught) {
  if (!platform::kThreadChecks) GTEST_SKIP() << "this build leaves the main-loop check out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::markMainThread();
        PeerBench bench;
        bench.host->startHosting();  // the marked thread passes
        bench.pump();
        std::thread other([&bench] { bench.host->setRoute(signalling::NetworkRoute::relay); });
        other.join();
      },
      "setRoute.*called off the main loop's thread");
}

}  // namespace
}  // namespace kv::peer
