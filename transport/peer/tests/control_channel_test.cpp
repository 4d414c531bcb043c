// The control channel between host and viewer: readiness, what each received kind does under
// its conditions, what ends the session, and the viewer's sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/peer/tests/peer_test_support.h"
#include "transport/signalling/control_packet.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using signalling::ControlPacket;

core::StreamProfile profile(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate) {
  return core::StreamProfile{width, height, fps, "H264", bitrate};
}

// The pair with helpers that put packets straight into either end's channel.
struct ControlBench : PeerBench {
  ControlPacket packet(const char* kind) const {
    ControlPacket p;
    p.kind = kind;
    p.epoch = *host->session_epoch();
    return p;
  }
  // Sends a packet from the viewer's end straight into the host's channel.
  void toHost(const ControlPacket& p) {
    deliver(*host_channel, signalling::encodeControlPacket(p));
    pump();
  }
  void toViewer(const ControlPacket& p) {
    deliver(*viewer_channel, signalling::encodeControlPacket(p));
    pump();
  }
  std::vector<ControlPacket> sentBy(const FakeDataChannel& channel) const {
    std::vector<ControlPacket> packets;
    for (const std::string& text : channel.sent) packets.push_back(signalling::decodeControlPacket(text));
    return packets;
  }
  core::InputEvent input(std::uint64_t sequence) const {
    core::InputEvent event;
    event.session_epoch = *host->session_epoch();
    event.sequence = sequence;
    return event;
  }
};

class ControlChannelTest : public testing::Test, public ControlBench {};

TEST_F(ControlChannelTest, TheReadinessExchangeConnectsBothEndsAndSendsWhatWaited) {
  host->setProfile(profile(2560, 1440, 60, 30'000'000));
  int display_control = 0;
  host->on_viewer_display_control = [&] { ++display_control; };
  approvedOverLan();
  core::DisplayGeometry geometry;
  geometry.pixel_width = 2560;
  geometry.pixel_height = 1440;
  geometry.scale = 2;
  host->sendGeometry(geometry);  // waits for the channel
  std::vector<core::DisplayGeometry> received;
  viewer->on_geometry = [&](const core::DisplayGeometry& g) { received.push_back(g); };

  host_channel = hostMedia()->data_channel;
  viewer_channel = std::make_shared<FakeDataChannel>(WebRTCPeer::control_channel_label);
  viewer_channel->state = DataChannelState::open;
  host_channel->moveTo(DataChannelState::open);
  pump();
  EXPECT_FALSE(host->is_connected());  // its "ready" is out, the viewer's is not in yet
  viewerMedia()->observer.on_data_channel(viewer_channel);
  carryControl();

  EXPECT_TRUE(host->is_connected());
  EXPECT_TRUE(viewer->is_connected());
  EXPECT_EQ(host_record.lastState(), "Connected securely on local network");
  EXPECT_EQ(viewer_record.lastState(), "Connected securely on local network");
  EXPECT_TRUE(host->peer_supports_reroute());
  EXPECT_TRUE(viewer->peer_supports_reroute());
  EXPECT_TRUE(host->viewer_supports_cursor());
  EXPECT_TRUE(host->viewer_supports_display_control());
  EXPECT_EQ(display_control, 1);
  EXPECT_EQ(received, std::vector<core::DisplayGeometry>{geometry});

  // Each end announced itself once on open and answered the first "ready" it received; the
  // viewer then sent its profile.
  for (const auto* channel : {host_channel.get(), viewer_channel.get()}) {
    int readies = 0;
    for (const auto& p : sentBy(*channel)) readies += p.kind == "ready";
    EXPECT_EQ(readies, 2);
  }
  const auto viewer_sent = sentBy(*viewer_channel);
  ASSERT_EQ(viewer_sent.size(), 3u);
  EXPECT_EQ(viewer_sent[2].kind, "profile");
  EXPECT_EQ(viewer_sent[2].features, (std::vector<std::string>{"display_v1", "cursor_v1"}));

  // The connection timeout was cancelled: nothing ends the session later.
  loop.advance(600);
  EXPECT_TRUE(host->is_connected());
}

TEST_F(ControlChannelTest, InputIsDeliveredOnlyWithARisingSequenceOfThisSession) {
  controlConnected();
  std::vector<std::uint64_t> delivered;
  host->on_input = [&](const core::InputEvent& event) { delivered.push_back(event.sequence); };
  for (std::uint64_t sequence : {0, 5, 5, 4, 6}) {
    ControlPacket p = packet(ControlPacket::kind_input);
    p.input = input(sequence);
    toHost(p);
  }
  ControlPacket other = packet(ControlPacket::kind_input);
  other.input = input(9);
  other.input->session_epoch = platform::Uuid::random();
  toHost(other);
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{0, 5, 6}));
  EXPECT_TRUE(host->is_connected());
}

TEST_F(ControlChannelTest, TheViewerMayOnlyLowerTheFrameRate) {
  host->setProfile(profile(2560, 1440, 60, 30'000'000));
  controlConnected();
  struct Row {
    std::int64_t asked;
    std::int64_t applied;
  };
  for (const Row row : {Row{120, 60}, Row{30, 30}}) {
    ControlPacket p = packet(ControlPacket::kind_profile);
    p.profile = profile(640, 360, row.asked, 900'000);
    toHost(p);
    EXPECT_EQ(host->current_profile(), profile(2560, 1440, row.applied, 30'000'000));
    EXPECT_EQ(hostMedia()->encodings.back().max_framerate, row.applied);
  }
}

TEST_F(ControlChannelTest, DisplayControlIsAnnouncedOnceAndAProfileWithoutFeaturesChangesNothing) {
  int announced = 0;
  host->on_viewer_display_control = [&] { ++announced; };
  approvedOverLan();
  // The viewer's first profile here carries no features.
  host_channel = hostMedia()->data_channel;
  host_channel->moveTo(DataChannelState::open);
  ControlPacket ready = packet(ControlPacket::kind_ready);
  toHost(ready);
  ASSERT_TRUE(host->is_connected());
  EXPECT_FALSE(host->peer_supports_reroute());  // no "reroute_v1" in that ready

  ControlPacket bare = packet(ControlPacket::kind_profile);
  bare.profile = profile(1280, 720, 30, 5'000'000);
  toHost(bare);
  EXPECT_FALSE(host->viewer_supports_cursor());
  EXPECT_FALSE(host->viewer_supports_display_control());
  ControlPacket full = bare;
  full.features = std::vector<std::string>{"display_v1"};
  toHost(full);
  toHost(full);
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(host->viewer_supports_cursor());

  // Commands: unknown ones are skipped, known ones delivered.
  std::vector<core::MacCommand> commands;
  host->on_command = [&](core::MacCommand command) { commands.push_back(command); };
  ControlPacket command = packet(ControlPacket::kind_command);
  command.command = "warp_drive";
  toHost(command);
  command.command = "show_desktop";
  toHost(command);
  EXPECT_EQ(commands, std::vector<core::MacCommand>{core::MacCommand::show_desktop});
  EXPECT_TRUE(host->is_connected());

  // A signal from a viewer that never announced re-routing ends the session.
  ControlPacket signal = packet(ControlPacket::kind_signal);
  signal.signal = signalling::SignalPacket{};
  signal.signal->kind = "restart";
  signal.signal->epoch = host->session_epoch();
  toHost(signal);
  EXPECT_FALSE(host->is_connected());
  EXPECT_EQ(host_record.lastState(), "Invalid control message");
}

TEST_F(ControlChannelTest, WhatEndsTheSessionOnTheHost) {
  struct Row {
    const char* name;
    std::function<void(ControlBench&)> act;
    const char* line;  // nothing: the session goes on
  };
  const std::vector<Row> rows = {
      {"geometry is the viewer's to receive",
       [](ControlBench& t) {
         ControlPacket p = t.packet(ControlPacket::kind_geometry);
         p.geometry = core::DisplayGeometry{};
         t.toHost(p);
       },
       "Invalid control message"},
      {"unknown kind", [](ControlBench& t) { t.toHost(t.packet("teleport")); }, "Invalid control message"},
      {"not JSON",
       [](ControlBench& t) {
         deliver(*t.host_channel, "{nope");
         t.pump();
       },
       "Invalid control message"},
      {"another session's packet",
       [](ControlBench& t) {
         ControlPacket p = t.packet(ControlPacket::kind_command);
         p.epoch = platform::Uuid::random();
         t.toHost(p);
       },
       nullptr},
      {"message over 32 KiB",
       [](ControlBench& t) {
         deliver(*t.host_channel, std::string(32'769, ' '));
         t.pump();
       },
       "Input connection overloaded; reconnect to resume"},
      {"channel closes",
       [](ControlBench& t) {
         t.host_channel->moveTo(DataChannelState::closed);
         t.pump();
       },
       "Control connection closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControlBench t;
    t.controlConnected();
    const std::size_t lines = t.host_record.states.size();
    row.act(t);
    if (row.line) {
      EXPECT_FALSE(t.host->is_connected());
      EXPECT_EQ(t.host_record.lastState(), row.line);
    } else {
      EXPECT_TRUE(t.host->is_connected());
      EXPECT_EQ(t.host_record.states.size(), lines);
    }
  }
}

TEST_F(ControlChannelTest, ACommandBeforeDisplayControlEndsTheSession) {
  approvedOverLan();
  host_channel = hostMedia()->data_channel;
  host_channel->moveTo(DataChannelState::open);
  toHost(packet(ControlPacket::kind_ready));
  ASSERT_TRUE(host->is_connected());
  ControlPacket p = packet(ControlPacket::kind_command);
  p.command = "show_desktop";
  toHost(p);
  EXPECT_EQ(host_record.lastState(), "Invalid control message");
}

TEST_F(ControlChannelTest, AnythingButReadyBeforeTheExchangeEndsTheSession) {
  approvedOverLan();
  host_channel = hostMedia()->data_channel;
  host_channel->moveTo(DataChannelState::open);
  ControlPacket p = packet(ControlPacket::kind_input);
  p.input = input(1);
  toHost(p);
  EXPECT_EQ(host_record.lastState(), "Invalid control message");
  EXPECT_FALSE(host->session_epoch());
}

TEST_F(ControlChannelTest, MessagesOfAnEndedSessionAreDropped) {
  controlConnected();
  std::vector<std::uint64_t> delivered;
  host->on_input = [&](const core::InputEvent& event) { delivered.push_back(event.sequence); };
  ControlPacket p = packet(ControlPacket::kind_input);
  p.input = input(1);
  const std::string text = signalling::encodeControlPacket(p);
  const auto channel = host_channel;
  const auto on_message = channel->handlers().on_message;
  on_message(Bytes(text.begin(), text.end()));  // queued, not yet drained
  host->disconnect();
  pump();
  on_message(Bytes(text.begin(), text.end()));  // after the teardown
  pump();
  EXPECT_TRUE(delivered.empty());
}

TEST_F(ControlChannelTest, TheViewerChecksWhatTheHostSends) {
  struct Row {
    const char* name;
    std::function<void(ControlPacket&)> make;
    bool accepted;
  };
  core::DisplayGeometry good;
  good.pixel_width = 16'384;
  good.pixel_height = 1;
  good.scale = 0.5;
  signalling::RemoteCursor cursor;
  cursor.width = 16;
  cursor.height = 16;
  const std::vector<Row> rows = {
      {"geometry at the limits", [&](ControlPacket& p) { p.kind = "geometry"; p.geometry = good; }, true},
      {"geometry too wide",
       [&](ControlPacket& p) {
         p.kind = "geometry";
         p.geometry = good;
         p.geometry->pixel_width = 16'385;
       },
       false},
      {"geometry without scale",
       [&](ControlPacket& p) {
         p.kind = "geometry";
         p.geometry = good;
         p.geometry->scale = 0;
       },
       false},
      {"wallpaper of 20,000 bytes", [](ControlPacket& p) { p.kind = "wallpaper"; p.wallpaper = Bytes(20'000, 1); }, true},
      {"wallpaper of 20,001 bytes", [](ControlPacket& p) { p.kind = "wallpaper"; p.wallpaper = Bytes(20'001, 1); }, false},
      {"empty wallpaper", [](ControlPacket& p) { p.kind = "wallpaper"; p.wallpaper = Bytes{}; }, false},
      {"cursor", [&](ControlPacket& p) { p.kind = "cursor"; p.cursor = cursor; }, true},
      {"cursor too large",
       [&](ControlPacket& p) {
         p.kind = "cursor";
         p.cursor = cursor;
         p.cursor->width = 300;
       },
       false},
      {"input is the host's to receive", [&](ControlPacket& p) { p.kind = "input"; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControlBench t;
    t.controlConnected();
    int calls = 0;
    t.viewer->on_geometry = [&](const core::DisplayGeometry&) { ++calls; };
    t.viewer->on_wallpaper = [&](const Bytes&) { ++calls; };
    t.viewer->on_cursor = [&](const signalling::RemoteCursor&) { ++calls; };
    ControlPacket p = t.packet("");
    row.make(p);
    t.toViewer(p);
    EXPECT_EQ(t.viewer->is_connected(), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(t.viewer_record.lastState(), "Invalid control message");
    }
  }
}

TEST_F(ControlChannelTest, TheViewerSendsInputCommandsAndRequestsUnderTheirConditions) {
  controlConnected();
  std::vector<std::uint64_t> inputs;
  std::vector<core::MacCommand> commands;
  host->on_input = [&](const core::InputEvent& event) { inputs.push_back(event.sequence); };
  host->on_command = [&](core::MacCommand command) { commands.push_back(command); };

  viewer->sendInput(input(1));
  core::InputEvent foreign = input(2);
  foreign.session_epoch = platform::Uuid::random();
  viewer->sendInput(foreign);  // not this session's
  viewer->sendCommand(core::MacCommand::show_desktop);  // the host has not shown display control
  carryControl();
  EXPECT_EQ(inputs, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(commands.empty());

  core::HostDisplayState state;
  host->sendDisplayState(state);
  carryControl();
  ASSERT_TRUE(viewer->host_supports_display_control());
  viewer->sendCommand(core::MacCommand::lock_screen);
  Access::setRerouting(*viewer, true);
  viewer->sendInput(input(3));  // paused while the network switches
  Access::setRerouting(*viewer, false);
  carryControl();
  EXPECT_EQ(commands, std::vector<core::MacCommand>{core::MacCommand::lock_screen});
  EXPECT_EQ(inputs, std::vector<std::uint64_t>{1});
}

TEST_F(ControlChannelTest, OversizedImagesGiveWayInsteadOfEndingTheSession) {
  controlConnected();
  // Base64 of 0xFF bytes is all "/", which the JSON text escapes: within each image's own limit,
  // but far past the message limit once encoded.
  signalling::RemoteCursor cursor;
  cursor.width = 32;
  cursor.height = 32;
  cursor.image = Bytes(signalling::RemoteCursor::image_max_bytes, 0xFF);
  std::vector<signalling::RemoteCursor> cursors;
  viewer->on_cursor = [&](const signalling::RemoteCursor& c) { cursors.push_back(c); };
  int wallpapers = 0;
  viewer->on_wallpaper = [&](const Bytes&) { ++wallpapers; };

  host->sendCursor(cursor);
  host->sendWallpaper(Bytes(WebRTCPeer::wallpaper_max_bytes, 0xFF));
  host->sendWallpaper(Bytes(100, 0xFF));
  carryControl();
  EXPECT_TRUE(host->is_connected());
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_FALSE(cursors[0].image);
  EXPECT_EQ(cursors[0].width, 32);
  EXPECT_EQ(wallpapers, 1);
}

}  // namespace
}  // namespace kv::peer
