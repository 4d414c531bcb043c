/*
 * Tests SignallingLink through a bench that records the link's ready, message and failure hooks as
 * strings in call order, while fake transports run on a manual run loop. The first test checks
 * which transport may still report: adopting closes the one it replaces, drop detaches without
 * closing, and destroying the link closes the transport it holds. After either, later reports from
 * those transports add no events. The second test checks where send goes: to the adopted transport
 * when there is one, otherwise to the fallback, and it throws when there is neither.
 */
#include "transport/peer/signalling_link.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/manual_run_loop.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using TransportKind = FakeTransport::Kind;

// A link whose reports are recorded as "ready", "message:<bytes>" and "failure".
struct LinkBench {
  // The hooks capture this, so a bench must stay where it was built; a copy would still record
  // into the original's events.
  LinkBench() {
    link.emplace(SignallingLink::Hooks{
        .ready = [this] { events.push_back("ready"); },
        .message = [this](const Bytes& frame) { events.push_back("message:" + std::string(frame.begin(), frame.end())); },
        .failure = [this] { events.push_back("failure"); }});
  }
  // Each call makes a new fake client transport on the bench's loop, so every adopt in a test gets
  // a distinct object.
  std::shared_ptr<FakeTransport> transport(TransportKind kind) { return std::make_shared<FakeTransport>(loop, kind, "client"); }

  platform::ManualRunLoop loop;
  std::vector<std::string> events;
  // Held in an optional so a test can destroy the link with reset while the loop and the recorded
  // events outlive it.
  std::optional<SignallingLink> link;
};

TEST(SignallingLinkTest, OnlyTheAdoptedTransportReports) {
  LinkBench b;
  const auto local = b.transport(TransportKind::local);
  b.link->adopt(local, /*is_relay=*/false);
  local->becomeReady();
  local->deliver(Bytes{'a'});
  EXPECT_FALSE(b.link->isRelay());

  const auto relay = b.transport(TransportKind::relay);
  b.link->adopt(relay, /*is_relay=*/true);
  // Adopting a second transport closes the first itself, and the first test reads that through
  // closed_by_owner.
  EXPECT_TRUE(local->closed_by_owner());  // the one it replaced is closed
  EXPECT_TRUE(b.link->isRelay());
  relay->becomeReady();
  relay->failNow();
  EXPECT_EQ(b.events, (std::vector<std::string>{"ready", "message:a", "ready", "failure"}));

  // Dropped, it stays open but silent; a link that is gone hears from none.
  const auto dropped = b.transport(TransportKind::local);
  b.link->adopt(dropped, false);
  // After drop the link holds no transport, and the 'b' delivered next must not show up as a
  // message event.
  b.link->drop();
  EXPECT_FALSE(b.link->transport());
  dropped->deliver(Bytes{'b'});
  const auto last = b.transport(TransportKind::local);
  b.link->adopt(last, false);
  // Destroying the link closes its current transport, and the later becomeReady still adds
  // nothing, so the count stays at 4.
  b.link.reset();
  EXPECT_TRUE(last->closed_by_owner());
  last->becomeReady();
  EXPECT_EQ(b.events.size(), 4u);
  // The transport detached by drop was never closed by the link.
  EXPECT_FALSE(dropped->is_closed());
}

TEST(SignallingLinkTest, SendsGoOnTheAdoptedTransportElseOnTheFallback) {
  LinkBench b;
  const auto fallback = b.transport(TransportKind::relay);
  // With no adopted transport and a null fallback, send has nowhere to go and throws a
  // TransportError.
  EXPECT_THROW(b.link->send(Bytes{1}, nullptr), signalling::TransportError);
  b.link->send(Bytes{2}, fallback);
  const auto local = b.transport(TransportKind::local);
  b.link->adopt(local, false);
  local->becomeReady();
  // Once a transport is adopted it takes the send even though a fallback is given, so the fallback
  // only ever saw Bytes{2}.
  b.link->send(Bytes{3}, fallback);
  EXPECT_EQ(fallback->sent(), (std::vector<Bytes>{Bytes{2}}));
  EXPECT_EQ(local->sent(), (std::vector<Bytes>{Bytes{3}}));
}

}  // namespace
}  // namespace kv::peer
