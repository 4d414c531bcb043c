#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/input_lease.h"
#include "platform/manual_run_loop.h"
#include "tools/viewer/fake_viewer_link.h"
#include "tools/viewer/frame_image.h"
#include "tools/viewer/script_runner.h"
#include "tools/viewer/viewer_session.h"

namespace kv::viewer {
namespace {

using core::InputKind;

core::DisplayGeometry geometry(std::int64_t width, std::int64_t height, std::uint64_t revision) {
  core::DisplayGeometry g;
  g.display_id = 1;
  g.logical_bounds = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  g.pixel_width = width;
  g.pixel_height = height;
  g.scale = 1;
  g.revision = revision;
  return g;
}

// A grey NV12 frame whose top-left block has luma `block_luma`.
peer::DecodedFrame frame(int width, int height, int block_luma = 200) {
  auto buffer = std::make_shared<platform::PixelBuffer>(width, height);
  for (int row = 0; row < buffer->height(); ++row) {
    for (int column = 0; column < buffer->width(); ++column) {
      buffer->yPlane()[row * buffer->yStride() + column] = row < 16 && column < 16 ? block_luma : 126;
    }
  }
  std::fill(buffer->uvPlane(), buffer->uvPlane() + buffer->uvStride() * buffer->height() / 2, 128);
  return peer::DecodedFrame{buffer, 0};
}

class ViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(ViewerSession::Options options) {
    link = std::make_shared<FakeViewerLink>();
    session = ViewerSession::create(loop, link, options, [this](const std::string& line) { lines.push_back(line); });
    session->on_finished = [this](bool authenticated) { finished.push_back(authenticated); };
  }

  std::string invitationUrl() {
    return core::PairingInvitation::create("127.0.0.1", 4242, "AAAA", loop.now(), 120).encodedURL();
  }

  bool printed(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<InputKind> sentKinds() const {
    std::vector<InputKind> kinds;
    for (const auto& e : link->sent) kinds.push_back(e.kind);
    return kinds;
  }

  platform::ManualRunLoop loop;
  std::shared_ptr<FakeViewerLink> link;
  std::shared_ptr<ViewerSession> session;
  std::vector<std::string> lines;
  std::vector<bool> finished;
};

TEST_F(ViewerSessionTest, ConnectsFromTheUrlAndReportsStatusLines) {
  ASSERT_TRUE(session->start(invitationUrl()));
  ASSERT_EQ(link->connects.size(), 1u);
  EXPECT_EQ(link->connects[0].invitation.port, 4242);
  EXPECT_EQ(link->connects[0].lan_reachable, std::nullopt);
  link->events.on_state("Connecting over local network");
  EXPECT_EQ(lines.back(), "status: Connecting over local network");
}

TEST_F(ViewerSessionTest, RelayOnlyAsksForNoLocalAttempt) {
  make({false});
  ASSERT_TRUE(session->start(invitationUrl()));
  EXPECT_EQ(link->connects.at(0).lan_reachable, std::optional<bool>(false));
}

TEST_F(ViewerSessionTest, UnusableUrlOrInvitationStartsNothing) {
  EXPECT_FALSE(session->start("https://example.invalid/pair"));
  EXPECT_EQ(lines.back(), "error: not a pairing invitation URL");
  link->connect_error = "identity unavailable";
  EXPECT_FALSE(session->start(invitationUrl()));
  EXPECT_EQ(lines.back(), "error: cannot connect: identity unavailable");
  EXPECT_TRUE(link->connects.empty());
  EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(ViewerSessionTest, TakesTheLeaseOnceInputCanFlowAndKeepsItAlive) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(1920, 1080, 7));
  ASSERT_EQ(sentKinds(), std::vector<InputKind>{InputKind::lease});
  EXPECT_EQ(link->sent[0].session_epoch, *link->epoch);
  EXPECT_EQ(link->sent[0].geometry_revision, 7u);
  EXPECT_TRUE(printed("input: lease"));
  // Renewed five times a second, sequence rising: a renewal lost on the way is repaired long
  // before the host's 2-second lease runs out (see lease_renew_interval).
  loop.advance(1.5);
  ASSERT_EQ(link->sent.size(), 8u);
  for (std::size_t i = 1; i < link->sent.size(); ++i) {
    EXPECT_EQ(link->sent[i].kind, InputKind::lease);
    EXPECT_GT(link->sent[i].sequence, link->sent[i - 1].sequence);
  }
}

// The control channel as SCTP carries it (reliable and ordered) over a link that loses chosen
// copies of messages: a lost message is sent again once three later ones have arrived (fast
// retransmit, once per message) or when the retransmission timer fires (a second at the least,
// doubled for each copy it resends that is lost too); a message is delivered only after every
// one before it. Gives the delivery times of messages sent at `sent` (seconds).
std::vector<double> deliveredOverSctp(const std::vector<double>& sent,
                                      const std::function<bool(std::size_t, int)>& lost) {
  constexpr double kOneWay = 0.005;
  constexpr double kMinRetransmissionTimeout = 1.0;
  std::vector<double> first_arrival(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) first_arrival[i] = lost(i, 0) ? INFINITY : sent[i] + kOneWay;
  std::vector<double> delivered(sent.size());
  double previous = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    double arrival = first_arrival[i];
    if (!std::isfinite(arrival)) {
      // Its resends, in time order: the timer's, and one when the third later message arrived.
      std::vector<double> resends;
      int later = 0;
      for (std::size_t j = i + 1; j < sent.size() && later < 3; ++j) {
        if (std::isfinite(first_arrival[j]) && ++later == 3) resends.push_back(first_arrival[j] + kOneWay);
      }
      double timeout = kMinRetransmissionTimeout;
      double timer = sent[i];
      for (int k = 0; k < 6; ++k) {
        timer += timeout;
        timeout *= 2;
        resends.push_back(timer);
      }
      std::sort(resends.begin(), resends.end());
      for (std::size_t k = 0; k < resends.size() && !std::isfinite(arrival); ++k) {
        if (!lost(i, static_cast<int>(k) + 1)) arrival = resends[k] + kOneWay;
      }
    }
    previous = delivered[i] = std::max(previous, arrival);
  }
  return delivered;
}

// The losses a link losing a few percent of its packets (as Wi-Fi does) brings within minutes:
// the host's two-second lease holds through each of them.
TEST_F(ViewerSessionTest, TheLeaseSurvivesTheLossesOfAWiFiLink) {
  constexpr double kHostLease = 2.0;
  struct Row {
    const char* name;
    std::function<bool(std::size_t, int)> lost;  // message, copy (0 the first)
  };
  const Row rows[] = {
      {"nothing lost", [](std::size_t, int) { return false; }},
      {"a renewal lost", [](std::size_t m, int copy) { return m == 10 && copy == 0; }},
      {"a renewal and its first resend lost", [](std::size_t m, int copy) { return m == 10 && copy <= 1; }},
      {"two renewals in a row lost", [](std::size_t m, int copy) { return (m == 10 || m == 11) && copy == 0; }},
      {"two renewals in a row lost, the first resent twice",
       [](std::size_t m, int copy) { return (m == 10 && copy <= 1) || (m == 11 && copy == 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make({});
    ASSERT_TRUE(session->start(invitationUrl()));
    const double start = loop.uptime();
    link->bringUp(geometry(1920, 1080, 7));
    std::vector<double> sent;
    std::size_t seen = 0;
    while (loop.uptime() - start < 20) {
      for (; seen < link->sent.size(); ++seen) sent.push_back(loop.uptime() - start);
      loop.advance(0.001);
    }
    ASSERT_GT(sent.size(), 20u);
    const auto delivered = deliveredOverSctp(sent, row.lost);
    core::InputAuthority authority(*link->epoch, 7, 0, kHostLease);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      // (the host's watchdog looks in between)
      const bool held = !authority.expire(delivered[i]) && authority.accept(link->sent[i], delivered[i]);
      ASSERT_TRUE(held) << "lapsed at message " << i << ", delivered " << delivered[i] << " s in";
    }
  }
}

TEST_F(ViewerSessionTest, NewGeometryRenewsTheLeaseAtOnce) {
  // A host that reconfigures its display drops the lease; input right after must not be lost.
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(1920, 1080, 1));
  link->events.on_geometry(geometry(1920, 1080, 2));
  ASSERT_TRUE(session->movePointer(5, 5));
  ASSERT_EQ(sentKinds(), (std::vector<InputKind>{InputKind::lease, InputKind::lease, InputKind::pointer}));
  EXPECT_EQ(link->sent[1].geometry_revision, 2u);
  // The same revision again renews nothing.
  link->events.on_geometry(geometry(1920, 1080, 2));
  EXPECT_EQ(link->sent.size(), 3u);
}

TEST_F(ViewerSessionTest, WithoutControlNothingIsSentUntilAsked) {
  make({std::nullopt, false});
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(800, 600, 1));
  loop.advance(3);
  EXPECT_TRUE(link->sent.empty());
  EXPECT_TRUE(session->takeLease());
  EXPECT_EQ(sentKinds(), std::vector<InputKind>{InputKind::lease});
}

TEST_F(ViewerSessionTest, InputNeedsConnectionAndGeometry) {
  make({std::nullopt, false});
  ASSERT_TRUE(session->start(invitationUrl()));
  EXPECT_FALSE(session->canSendInput());
  EXPECT_FALSE(session->movePointer(1, 1));
  EXPECT_FALSE(session->typeText("x"));
  EXPECT_TRUE(link->sent.empty());
}

TEST_F(ViewerSessionTest, PixelPositionsAimAtPixelCentres) {
  make({std::nullopt, false});
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(1000, 500, 3));
  ASSERT_TRUE(session->movePointer(0, 499));
  // The first input takes the lease first.
  ASSERT_EQ(sentKinds(), (std::vector<InputKind>{InputKind::lease, InputKind::pointer}));
  const auto& move = link->sent[1];
  EXPECT_DOUBLE_EQ(move.position->x, 0.5 / 1000);
  EXPECT_DOUBLE_EQ(move.position->y, 499.5 / 500);
  EXPECT_EQ(move.geometry_revision, 3u);
  // Outside the display: nothing sent.
  EXPECT_FALSE(session->movePointer(1000, 0));
  EXPECT_EQ(link->sent.size(), 2u);
}

TEST_F(ViewerSessionTest, ClickKeyAndTextEvents) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(640, 480, 2));
  link->sent.clear();
  ASSERT_TRUE(session->click(10, 20, 1, 2));
  ASSERT_TRUE(session->pressKey(36, 0x20000));
  ASSERT_TRUE(session->typeText("héllo"));
  ASSERT_EQ(sentKinds(), (std::vector<InputKind>{InputKind::click, InputKind::keyDown, InputKind::keyUp, InputKind::text}));
  EXPECT_EQ(link->sent[0].button, 1);
  EXPECT_EQ(link->sent[0].click_count, 2);
  EXPECT_EQ(link->sent[1].key_code, 36);
  EXPECT_EQ(link->sent[2].key_code, 36);
  EXPECT_EQ(link->sent[1].modifier_flags, 0x20000u);
  EXPECT_EQ(link->sent[3].text, "héllo");
}

TEST_F(ViewerSessionTest, ReportsFrameSizeRateAndLatency) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(640, 480, 1));
  link->statistics = {{"rtt_seconds", 0.002}, {"inbound_frames", 100}, {"inbound_decode_seconds", 0.1}};
  for (int i = 0; i < 30; ++i) link->events.on_frame(frame(640, 480));
  EXPECT_TRUE(printed("frame: 640x480"));
  loop.advance(1.0);
  EXPECT_TRUE(printed("fps: 30.0 frames: 30"));
  EXPECT_TRUE(printed("latency: rtt_ms=2.00 decode_ms=1.00"));
  // A new size is reported; a second without frames reports no rate.
  link->events.on_frame(frame(320, 240));
  EXPECT_EQ(lines.back(), "frame: 320x240");
  loop.advance(1.0);
  const auto count = lines.size();
  loop.advance(1.0);
  EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(count), lines.end(),
                          [](const std::string& l) { return l.rfind("fps:", 0) == 0; }),
            0);
}

TEST_F(ViewerSessionTest, SavesTheNextFrameAsPng) {
  ASSERT_TRUE(session->start(invitationUrl()));
  const auto path = (std::filesystem::temp_directory_path() / ("kv-viewer-" + platform::Uuid::random().text() + ".png")).string();
  std::optional<bool> written;
  session->saveNextFrame(path, [&](bool ok) { written = ok; });
  EXPECT_FALSE(written);
  link->events.on_frame(frame(64, 32, 235));
  ASSERT_EQ(written, std::optional<bool>(true));
  EXPECT_EQ(lines.back(), "saved: " + path + " 64x32");
  QImage image(QString::fromStdString(path));
  ASSERT_EQ(image.width(), 64);
  EXPECT_GT(qGray(image.pixel(2, 2)), 245);   // video-range white
  EXPECT_NEAR(qGray(image.pixel(40, 20)), 128, 3);
  std::filesystem::remove(path);
}

TEST_F(ViewerSessionTest, HostEndingTheSessionFinishesAfterItsReason) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(640, 480, 1));
  const auto sent = link->sent.size();
  link->connected = false;
  link->epoch.reset();
  link->events.on_disconnect();
  link->events.on_state("Control connection closed");
  EXPECT_TRUE(finished.empty());
  loop.runPending();
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_EQ(lines[lines.size() - 2], "disconnected");
  EXPECT_EQ(lines.back(), "status: Control connection closed");
  // No lease renewal and no reports after the end.
  loop.advance(5);
  EXPECT_EQ(link->sent.size(), sent);
  EXPECT_EQ(lines.back(), "status: Control connection closed");
}

TEST_F(ViewerSessionTest, StopEndsTheLinkOnce) {
  ASSERT_TRUE(session->start(invitationUrl()));
  session->stop();
  session->stop();
  loop.runPending();
  EXPECT_EQ(link->disconnects, 1);
  EXPECT_EQ(finished, std::vector<bool>{false});
}

class ScriptRunnerTest : public ViewerSessionTest {
 protected:
  void SetUp() override {
    make({std::nullopt, false});
    runner = ScriptRunner::create(loop, session);
    session->on_change = [this] { runner->poke(); };
  }
  void run(const char* text) {
    std::string error;
    const auto script = parseScript(text, error);
    ASSERT_TRUE(script) << error;
    for (const auto& c : *script) runner->append(c);
    runner->close();
  }
  std::shared_ptr<ScriptRunner> runner;
};

TEST_F(ScriptRunnerTest, InputWaitsForTheSessionThenRunsInOrder) {
  ASSERT_TRUE(session->start(invitationUrl()));
  run("lease\nmove 1 1\nclick 2 2\nkey a\ntext ok\n");
  EXPECT_EQ(runner->commandsRun(), 0u);
  link->bringUp(geometry(100, 100, 1));
  EXPECT_TRUE(runner->isDone());
  EXPECT_EQ(sentKinds(), (std::vector<InputKind>{InputKind::lease, InputKind::pointer, InputKind::click,
                                                 InputKind::keyDown, InputKind::keyUp, InputKind::text}));
}

TEST_F(ScriptRunnerTest, DisplayRequestsWaitUntilTheHostOffersDisplayControl) {
  ASSERT_TRUE(session->start(invitationUrl()));
  run("display set_dynamic 393 852 standard only_this\ndisplay end_dynamic\n");
  link->bringUp(geometry(100, 100, 1));
  EXPECT_TRUE(link->display_requests.empty());
  core::HostDisplayState state;
  state.display_id = 7;
  state.supports_dynamic = true;
  state.dynamic = core::DynamicDisplayState{700, 1518, core::DynamicDisplaySize::standard,
                                            core::DynamicScreens::only_this};
  link->events.on_display_state(state);
  EXPECT_TRUE(runner->isDone());
  ASSERT_EQ(link->display_requests.size(), 2u);
  EXPECT_EQ(link->display_requests[0].screens, core::DynamicScreens::only_this);
  EXPECT_EQ(link->display_requests[1].action, core::DisplayRequest::Action::end_dynamic);
  EXPECT_TRUE(printed("display: id=7 current_mode=0 original_mode=0 modes=0 stream_scale=balanced "
                      "supports_dynamic=yes dynamic=700x1518:standard:only_this"));
}

TEST_F(ScriptRunnerTest, WaitsForFramesAndSleepsOnTheLoopClock) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(100, 100, 1));
  run("wait-frames 2\nsleep 1.5\nlease\n");
  link->events.on_frame(frame(64, 64));
  EXPECT_EQ(runner->commandsRun(), 0u);
  link->events.on_frame(frame(64, 64));
  EXPECT_EQ(runner->commandsRun(), 2u);  // the sleep has started
  loop.advance(1.4);
  EXPECT_TRUE(link->sent.empty());
  loop.advance(0.2);
  EXPECT_TRUE(runner->isDone());
  EXPECT_EQ(sentKinds(), std::vector<InputKind>{InputKind::lease});
}

TEST_F(ScriptRunnerTest, QuitEndsTheSessionWithTheScriptDone) {
  ASSERT_TRUE(session->start(invitationUrl()));
  link->bringUp(geometry(100, 100, 1));
  bool quit = false;
  runner->on_quit = [&] { quit = true; };
  run("quit\nlease\n");
  EXPECT_TRUE(quit);
  EXPECT_TRUE(runner->isDone());
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_TRUE(link->sent.empty());
}

TEST_F(ScriptRunnerTest, SessionEndingMidScriptLeavesItUnfinished) {
  ASSERT_TRUE(session->start(invitationUrl()));
  run("wait-frames 5\nquit\n");
  link->disconnect();
  loop.runPending();
  EXPECT_FALSE(runner->isDone());
  EXPECT_EQ(finished.size(), 1u);
}

}  // namespace
}  // namespace kv::viewer
