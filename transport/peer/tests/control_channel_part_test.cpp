#include "transport/peer/control_channel.h"

#include <gtest/gtest.h>

#include "platform/manual_run_loop.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/status_lines.h"
#include "transport/signalling/feature_names.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;
using Result = ControlChannel::SendResult;

ControlPacket wallpaperOf(std::size_t bytes) {
  ControlPacket packet;
  packet.kind = ControlPacket::kind_wallpaper;
  packet.epoch = platform::Uuid::random();
  packet.wallpaper = Bytes(bytes, 0x41);
  return packet;
}

struct ChannelBench {
  ChannelBench() {
    fake->state = DataChannelState::open;
    control.attach(fake);
  }
  std::shared_ptr<FakeDataChannel> fake = std::make_shared<FakeDataChannel>("control");
  ControlChannel control;
};

TEST(ControlChannelPartTest, ReadyOnceTheOtherEndsReadyArrivedOnAnOpenChannel) {
  ChannelBench b;
  b.fake->state = DataChannelState::connecting;
  EXPECT_FALSE(b.control.isReady());
  EXPECT_TRUE(b.control.noteRemoteReady());   // the first is answered
  EXPECT_FALSE(b.control.noteRemoteReady());  // later ones are not
  EXPECT_FALSE(b.control.isReady());
  b.fake->state = DataChannelState::open;
  EXPECT_TRUE(b.control.isReady());

  const platform::Uuid epoch = platform::Uuid::random();
  EXPECT_EQ(b.control.send(ControlChannel::ready(epoch)), Result::sent);
  const ControlPacket ready = signalling::decodeControlPacket(b.fake->sent.back());
  EXPECT_EQ(ready.kind, ControlPacket::kind_ready);
  EXPECT_EQ(ready.epoch, epoch);
  EXPECT_EQ(ready.features, (std::vector<std::string>{signalling::reroute_feature}));
}

TEST(ControlChannelPartTest, SendsAreCheckedAgainstTheMessageLimitAndTheBuffer) {
  struct Row {
    const char* name;
    std::size_t wallpaper_bytes;
    std::uint64_t buffered;
    bool refuse;
    Result expected;
  };
  for (const Row& row : {Row{"fits", 1'000, 0, false, Result::sent},
                         Row{"too large for one message", control_message_max_bytes, 0, false, Result::congested},
                         Row{"buffer full", 1'000, ControlChannel::max_buffered_bytes - 100, false, Result::congested},
                         Row{"refused by the channel", 1'000, 0, true, Result::congested}}) {
    ChannelBench b;
    b.fake->buffered_amount = row.buffered;
    b.fake->refuse_sends = row.refuse;
    EXPECT_EQ(b.control.send(wallpaperOf(row.wallpaper_bytes)), row.expected) << row.name;
    EXPECT_EQ(b.fake->sent.size(), row.expected == Result::sent ? 1u : 0u) << row.name;
  }
}

TEST(ControlChannelPartTest, NothingIsSentOnAChannelThatIsNotOpenAndClosingDetachesIt) {
  ChannelBench b;
  b.fake->state = DataChannelState::closing;
  EXPECT_EQ(b.control.send(wallpaperOf(10)), Result::not_open);
  ControlChannel none;
  EXPECT_EQ(none.send(wallpaperOf(10)), Result::not_open);

  b.fake->setHandlers({[] {}, [](Bytes) {}});
  b.control.close();
  EXPECT_FALSE(b.control.channel());
  EXPECT_EQ(b.fake->state, DataChannelState::closed);
  EXPECT_FALSE(b.fake->handlers().on_message);
  b.control.close();  // idempotent
}

Bytes encoded(const ControlPacket& packet) {
  const std::string text = signalling::encodeControlPacket(packet);
  return Bytes(text.begin(), text.end());
}

TEST(ControlChannelPartTest, ReceivedPacketsAreCheckedBeforeTheirRouteSeesThem) {
  using Receiver = ControlChannel::Receiver;
  const platform::Uuid epoch = platform::Uuid::random();
  const auto packetOf = [&](const char* kind, const platform::Uuid& of) {
    ControlPacket packet;
    packet.kind = kind;
    packet.epoch = of;
    return encoded(packet);
  };
  enum class Outcome { handled, dropped, refused };
  struct Row {
    const char* name;
    bool is_host;
    Bytes message;
    bool connected;
    bool display_control;
    Outcome expected;
  };
  const Bytes oversized = encoded(wallpaperOf(control_message_max_bytes));
  const Row rows[] = {
      {"a host kind at the host", true, packetOf(ControlPacket::kind_profile, epoch), true, false, Outcome::handled},
      {"a host kind at the viewer", false, packetOf(ControlPacket::kind_profile, epoch), true, false, Outcome::refused},
      {"a viewer kind at the host", true, packetOf(ControlPacket::kind_geometry, epoch), true, false, Outcome::refused},
      {"a kind either end takes", false, packetOf(ControlPacket::kind_signal, epoch), true, false, Outcome::handled},
      {"display control not shown", true, packetOf(ControlPacket::kind_command, epoch), true, false, Outcome::refused},
      {"display control shown", true, packetOf(ControlPacket::kind_command, epoch), true, true, Outcome::handled},
      {"ready before connecting", true, packetOf(ControlPacket::kind_ready, epoch), false, false, Outcome::handled},
      {"anything else before connecting", true, packetOf(ControlPacket::kind_profile, epoch), false, false,
       Outcome::refused},
      {"a kind without a route", true, packetOf(ControlPacket::kind_cursor, epoch), true, true, Outcome::refused},
      {"another session's packet", true, packetOf(ControlPacket::kind_profile, platform::Uuid::random()), true, true,
       Outcome::dropped},
      {"not a packet", true, Bytes{'{', 'x'}, true, true, Outcome::refused},
      {"over the message limit", false, oversized, true, true, Outcome::refused},
  };
  for (const Row& row : rows) {
    std::vector<std::string> handled;
    const auto route = [&](const char* kind, Receiver receiver, bool needs_display_control) {
      return ControlChannel::Route{kind, receiver, needs_display_control,
                                   [&handled](const ControlPacket& packet) { handled.push_back(packet.kind); }};
    };
    ControlChannel control;
    control.setRoutes(row.is_host, {route(ControlPacket::kind_ready, Receiver::either, false),
                                    route(ControlPacket::kind_profile, Receiver::host, false),
                                    route(ControlPacket::kind_geometry, Receiver::viewer, false),
                                    route(ControlPacket::kind_wallpaper, Receiver::viewer, false),
                                    route(ControlPacket::kind_signal, Receiver::either, false),
                                    route(ControlPacket::kind_command, Receiver::host, true)});
    Outcome outcome = Outcome::dropped;
    try {
      control.receive(row.message, epoch, row.connected, row.display_control);
      if (!handled.empty()) outcome = Outcome::handled;
    } catch (...) {  // what was wrong is the route's or the decoder's to say
      outcome = Outcome::refused;
    }
    EXPECT_EQ(outcome, row.expected) << row.name;
    EXPECT_LE(handled.size(), 1u) << row.name;
  }
}

// A channel bound as a session binds it: its messages and state changes come through the run
// loop, and what the part reports to its owner is recorded.
struct BoundBench {
  explicit BoundBench(bool is_host = true, bool session_routes = false) {
    ControlChannel::Hooks hooks;
    hooks.post = [this](std::function<void()> work) { loop.post(std::move(work)); };
    hooks.fail = [this](std::string_view line) { failures.emplace_back(line); };
    hooks.connected = [this] { ++connected; };
    hooks.profile = [this](const core::StreamProfile& profile) { profiles.push_back(profile.target_fps); };
    control.emplace(loop, std::move(hooks));
    if (session_routes) control->setSessionRoutes(is_host, events);
    else control->setRoutes(is_host, {{ControlPacket::kind_ready, ControlChannel::Receiver::either, false,
                                  [this](const ControlPacket& packet) { control->receiveReady(packet); }},
                                 {ControlPacket::kind_profile, ControlChannel::Receiver::host, false,
                                  [this](const ControlPacket& packet) { routed.push_back(packet.kind); }}});
    control->bind(fake, epoch);
  }
  void arrive(const ControlPacket& packet) {
    fake->handlers().on_message(encoded(packet));
    loop.runPending();
  }
  ControlPacket sentLast() const { return signalling::decodeControlPacket(fake->sent.back()); }

  platform::ManualRunLoop loop;
  std::shared_ptr<FakeDataChannel> fake = std::make_shared<FakeDataChannel>("control");
  platform::Uuid epoch = platform::Uuid::random();
  ControlEvents events;
  std::optional<ControlChannel> control;
  std::vector<std::string> failures;
  std::vector<int> profiles;
  std::vector<std::string> routed;
  int connected = 0;
};

TEST(ControlChannelPartTest, ABoundChannelSaysReadyWhenItOpensAndConnectsOnTheOtherEndsReady) {
  BoundBench b;
  b.control->sendWhenConnected({.kind = ControlPacket::kind_wallpaper, .wallpaper = Bytes{1, 2}});
  EXPECT_TRUE(b.fake->sent.empty());  // not connected yet

  b.fake->moveTo(DataChannelState::open);
  b.loop.runPending();
  ASSERT_EQ(b.fake->sent.size(), 1u);
  EXPECT_EQ(b.sentLast().kind, ControlPacket::kind_ready);
  EXPECT_EQ(b.sentLast().epoch, b.epoch);
  EXPECT_EQ(b.connected, 0);

  b.arrive(ControlChannel::ready(b.epoch));
  EXPECT_EQ(b.connected, 1);
  EXPECT_TRUE(b.control->isConnected());
  EXPECT_TRUE(b.control->peerSupportsReroute());
  EXPECT_EQ(b.fake->sent.size(), 2u);  // the first "ready" is answered
  b.arrive(ControlChannel::ready(b.epoch));
  EXPECT_EQ(b.fake->sent.size(), 2u);  // a later one is not
  EXPECT_EQ(b.connected, 1);

  b.control->sendWhenConnected({.kind = ControlPacket::kind_wallpaper, .wallpaper = Bytes{1, 2}});
  EXPECT_EQ(b.sentLast().kind, ControlPacket::kind_wallpaper);
  b.arrive({.kind = ControlPacket::kind_profile, .epoch = b.epoch});
  EXPECT_EQ(b.routed, (std::vector<std::string>{ControlPacket::kind_profile}));
  EXPECT_TRUE(b.failures.empty());
}

TEST(ControlChannelPartTest, EveryFailureOfABoundChannelEndsTheSessionWithItsLine) {
  struct Row {
    const char* name;
    std::function<void(BoundBench&)> act;
    std::string_view expected;
  };
  const Row rows[] = {
      {"a refused message", [](BoundBench& b) { b.arrive({.kind = ControlPacket::kind_profile, .epoch = b.epoch}); },
       status::invalid_control_message},
      {"the channel closed", [](BoundBench& b) { b.fake->moveTo(DataChannelState::closed), b.loop.runPending(); },
       status::control_closed},
      {"the mailbox overflowed",
       [](BoundBench& b) {
         for (int i = 0; i < 300; ++i) b.fake->handlers().on_message(Bytes{'{', '}'});
         b.loop.runPending();
       },
       status::control_overloaded},
      {"a send that does not fit", [](BoundBench& b) { b.control->deliver(wallpaperOf(control_message_max_bytes)); },
       status::control_congested},
  };
  for (const Row& row : rows) {
    BoundBench b;
    b.fake->state = DataChannelState::open;
    row.act(b);
    EXPECT_EQ(b.failures, (std::vector<std::string>{std::string(row.expected)})) << row.name;
  }
  BoundBench closed;
  const auto on_message = closed.fake->handlers().on_message;
  closed.control->close();
  EXPECT_FALSE(closed.fake->handlers().on_message);
  on_message(Bytes{'{', '}'});  // one already on its way is not delivered
  closed.loop.runPending();
  EXPECT_TRUE(closed.failures.empty());
}

TEST(ControlChannelPartTest, TheSessionsKindsNoteWhatTheViewerHandlesAndGateTheSends) {
  BoundBench b(/*is_host=*/true, /*session_routes=*/true);
  std::vector<std::uint64_t> inputs;
  int display_control = 0;
  b.events.on_input = [&](const core::InputEvent& event) { inputs.push_back(event.sequence); };
  b.events.on_viewer_display_control = [&] { ++display_control; };
  b.fake->moveTo(DataChannelState::open);
  b.loop.runPending();
  b.arrive(ControlChannel::ready(b.epoch));
  ASSERT_TRUE(b.control->isConnected());
  const std::size_t sent = b.fake->sent.size();

  b.control->sendWallpaper(Bytes{1, 2});  // the viewer has not shown display control yet
  b.control->sendCommand(core::MacCommand::show_desktop);  // a viewer's send
  EXPECT_EQ(b.fake->sent.size(), sent);

  const ControlPacket profile{.kind = ControlPacket::kind_profile, .epoch = b.epoch,
                              .profile = core::StreamProfile::high_refresh(),
                              .features = std::vector<std::string>{signalling::display_control_feature,
                                                                   signalling::cursor_feature}};
  b.arrive(profile);
  b.arrive(profile);
  EXPECT_EQ(b.profiles.size(), 2u);
  EXPECT_EQ(display_control, 1);  // announced once
  EXPECT_TRUE(b.control->viewerSupportsCursor());
  EXPECT_TRUE(b.control->viewerSupportsDisplayControl());

  b.control->sendWallpaper(Bytes(ControlChannel::wallpaper_max_bytes + 1, 0x41));  // too large: skipped
  EXPECT_EQ(b.fake->sent.size(), sent);
  b.control->sendWallpaper(Bytes{1, 2});
  EXPECT_EQ(b.sentLast().kind, ControlPacket::kind_wallpaper);

  for (const std::uint64_t sequence : {3, 3, 2, 4}) {
    core::InputEvent event;
    event.session_epoch = b.epoch;
    event.sequence = sequence;
    b.arrive({.kind = ControlPacket::kind_input, .epoch = b.epoch, .input = event});
  }
  EXPECT_EQ(inputs, (std::vector<std::uint64_t>{3, 4}));  // stale and repeated input dropped
  EXPECT_TRUE(b.failures.empty());

  b.arrive({.kind = ControlPacket::kind_wallpaper, .epoch = b.epoch, .wallpaper = Bytes{1}});  // the viewer's kind
  EXPECT_EQ(b.failures, (std::vector<std::string>{std::string(status::invalid_control_message)}));
}

}  // namespace
}  // namespace kv::peer
